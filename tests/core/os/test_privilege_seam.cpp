// The one place that decides between the helper and this process's own facilities: it asks once
// and hands out every facility on the route it took.

#include "os/helper/helper_firewall.h"
#include "os/helper/helper_ike_dialer.h"
#include "os/helper/helper_openvpn_process.h"
#include "os/helper/helper_privileges.h"
#include "os/helper/helper_resolver_config.h"
#include "os/helper/helper_routes.h"
#include "os/helper/helper_watch.h"
#include "os/linux/charon_ike_dialer.h"
#include "os/linux/linux_firewall.h"
#include "os/linux/linux_openvpn_process.h"
#include "os/linux/linux_privileges.h"
#include "os/linux/linux_routes.h"
#include "os/platform_facilities.h"

#include <QtTest>

using namespace korvane::os;

namespace {

/// Rights that count how often they are asked.
struct CountedRights : Privileges
{
    // held is fixed at construction, so the answer never changes between queries.
    explicit CountedRights(bool held) : held(held) {}
    // The comma operator bumps the counter first and then returns held, so each query is counted.
    bool isAdministrator() override { return ++asked, held; }
    bool held;
    int asked = 0;
};

// This is true only when the facility is non-null and its dynamic type is Expected or derives from
// it.
template <typename Expected, typename Given> bool is(const std::unique_ptr<Given>& facility)
{
    return dynamic_cast<Expected*>(facility.get()) != nullptr;
}

} // namespace

class TestPrivilegeSeam : public QObject
{
    Q_OBJECT

private slots:
    // No helper answers here: the system bus is one nobody listens on.
    void initTestCase()
    {
        // initTestCase runs before every other slot, so each seam below sees a system bus address
        // that leads nowhere.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-system-bus");
    }

    void decidesOnceByOwnRights_data()
    {
        QTest::addColumn<bool>("held");
        QTest::addColumn<int>("route");
        QTest::newRow("without network rights") << false << int(PrivilegeRoute::Helper);
        QTest::newRow("holding network rights") << true << int(PrivilegeRoute::Direct);
    }

    void decidesOnceByOwnRights()
    {
        QFETCH(bool, held);
        QFETCH(int, route);
        CountedRights rights(held);
        // The seam reads the rights while it is built. The loop then calls each facility maker
        // three times, and asked must stay at 1, so all of them reuse that first decision.
        const PrivilegeSeam seam(rights);
        QCOMPARE(int(seam.route()), route);
        for (int i = 0; i < 3; ++i) {
            seam.facilities();
            seam.openVpnProcess(QStringLiteral("/bin/false"), QString());
            seam.helperDeparture();
        }
        QCOMPARE(rights.asked, 1);
    }

    void helperRouteHandsOutTheHelpersFacilities()
    {
        // Given the route outright, the seam needs no rights to ask.
        const PrivilegeSeam seam(PrivilegeRoute::Helper);
        const PlatformFacilities facilities = seam.facilities();
        QVERIFY(is<HelperPrivileges>(facilities.privileges));
        QVERIFY(is<HelperRoutes>(facilities.routes));
        QVERIFY(is<HelperFirewall>(facilities.firewall));
        QVERIFY(is<HelperIkeDialer>(facilities.ikeDialer));
        QVERIFY(is<HelperResolverConfig>(facilities.resolverConfig));
        QVERIFY(facilities.autostart);
        QVERIFY(is<HelperOpenVpnProcess>(seam.openVpnProcess(QStringLiteral("/bin/false"), {})));
        // helperDeparture yields something on the helper route and nothing on the direct route.
        QVERIFY(seam.helperDeparture());
        // No helper answers, so the program has no rights over the network.
        QVERIFY(!seam.isAdministrator());
    }

    void directRouteHandsOutThisProcesssFacilities()
    {
        const PrivilegeSeam seam(PrivilegeRoute::Direct);
        const PlatformFacilities facilities = seam.facilities();
        QVERIFY(is<LinuxPrivileges>(facilities.privileges));
        QVERIFY(is<LinuxRoutes>(facilities.routes));
        QVERIFY(is<LinuxFirewall>(facilities.firewall));
        QVERIFY(is<CharonIkeDialer>(facilities.ikeDialer));
        QVERIFY(facilities.resolverConfig);
        // The direct route must supply a resolver config that is not the helper's; its concrete
        // class is left open.
        QVERIFY(!is<HelperResolverConfig>(facilities.resolverConfig));
        QVERIFY(facilities.autostart);
        QVERIFY(is<LinuxOpenVpnProcess>(seam.openVpnProcess(QStringLiteral("/bin/false"), {})));
        QVERIFY(!seam.helperDeparture());
        // On the direct route the answer must match a fresh LinuxPrivileges query.
        QCOMPARE(seam.isAdministrator(), LinuxPrivileges().isAdministrator());
    }

    // The process's seam is decided at its first use and kept: every later caller gets it.
    void processSeamIsOneAndFollowsTheProcesssRights()
    {
        const PrivilegeSeam& first = PrivilegeSeam::process();
        // Comparing addresses shows that process() hands back the same object on every call.
        QCOMPARE(&PrivilegeSeam::process(), &first);
        const PrivilegeRoute expected =
            LinuxPrivileges().isAdministrator() ? PrivilegeRoute::Direct : PrivilegeRoute::Helper;
        QCOMPARE(int(first.route()), int(expected));
        // PlatformFacilities::system() must follow the process seam, giving helper routes exactly
        // when that seam's route is Helper.
        const PlatformFacilities facilities = PlatformFacilities::system();
        QCOMPARE(is<HelperRoutes>(facilities.routes), expected == PrivilegeRoute::Helper);
    }
};

// This supplies main with a QCoreApplication and runs every private slot in order.
QTEST_GUILESS_MAIN(TestPrivilegeSeam)
#include "test_privilege_seam.moc"
