// The platform's own decisions over fake system facilities: failure texts of every outer
// operation, the dial-up workers, the network switch passes, the tunnel routes and the
// remote-desktop check.

#include "platform_fakes.h"
#include "platform_injector.h"
#include "windows_platform.h"

#include <QCoreApplication>
#include <QTranslator>
#include <QtTest>
#include <functional>

using namespace korvane;
using namespace korvane::test;

namespace {

/// Gives the English texts of the keys whose arguments the tests read.
class EnglishTexts : public QTranslator
{
public:
    // Returns English text only for the one key the tests read. For anything else it returns an
    // empty string, which Qt treats as no translation, so those keys stay as they are.
    QString translate(const char* context, const char* key, const char*, int) const override
    {
        if (QByteArray(context) == "QObject" &&
            QByteArray(key) == "warning.could_not_connect_to_the_connection_manager_library")
            return QStringLiteral("Unable to connect to the 'Connection Manager' library (%1)");
        return QString();
    }
};

// Builds a fake adapter with the same index for IPv4 and IPv6 and a device name taken from that
// index (index 7 gives tun7). An empty address string gives a null QHostAddress.
os::Adapter tunnel(const QString& alias, quint32 index, const QStringList& addresses)
{
    os::Adapter adapter;
    adapter.friendlyName = alias;
    adapter.deviceName = QStringLiteral("tun%1").arg(index);
    adapter.ipv4Index = adapter.ipv6Index = index;
    for (const QString& address : addresses)
        adapter.addresses.append(QHostAddress(address));
    return adapter;
}

// A route row with prefix length 1, no gateway and the given interface. checkRoutes requires every
// row to have this shape.
os::RouteRow onLink(const QString& destination, quint32 index)
{
    os::RouteRow row;
    row.destination = QHostAddress(destination);
    row.prefixLength = 1;
    row.interfaceIndex = index;
    return row;
}

} // namespace

class TestWindowsPlatform : public QObject
{
    Q_OBJECT

private:
    // These pointers only observe the fakes: the facilities own them and then hand them to the
    // platform. init replaces them before every test, so they are valid only while platform lives.
    FakeAutostart* autostart = nullptr;
    FakePrivileges* privileges = nullptr;
    FakeRoutes* routes = nullptr;
    FakeFirewall* firewall = nullptr;
    FakeIkeDialer* dialer = nullptr;
    std::unique_ptr<WindowsPlatform> platform;

    // Every fake derives from Throwing, so one flag on each makes all five facilities throw.
    void throwEverywhere()
    {
        for (Throwing* facility :
             std::initializer_list<Throwing*>{autostart, privileges, routes, firewall, dialer})
            facility->throwing = true;
    }

private slots:
    // Qt runs init before each test function, so each test starts with fresh fakes and a fresh
    // platform. Each pointer is captured by the assignment inside reset.
    void init()
    {
        os::PlatformFacilities facilities;
        facilities.autostart.reset(autostart = new FakeAutostart);
        facilities.privileges.reset(privileges = new FakePrivileges);
        facilities.routes.reset(routes = new FakeRoutes);
        facilities.firewall.reset(firewall = new FakeFirewall);
        facilities.ikeDialer.reset(dialer = new FakeIkeDialer);
        // The facilities are moved into the platform, which owns them from here on.
        platform.reset(new WindowsPlatform(std::move(facilities)));
    }

    void outerOperationsTurnExceptionsIntoTheirFailure_data()
    {
        // The operation column indexes the lambda array in the test. Rows 3 and 4 call
        // connectIKEv2 with its last argument true and false.
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("key");
        QTest::newRow("disconnect") << 0 << "warning.could_not_break_vpn_connection";
        QTest::newRow("connectPptp") << 1 << "warning.could_not_connect_using_pptp";
        QTest::newRow("connectL2tp") << 2 << "warning.unable_to_connect_using_L2TP_protocol";
        QTest::newRow("connectIKEv2 not elevated")
            << 3 << "warning.unable_to_connect_using_IKEv2_protocol";
        QTest::newRow("connectIKEv2 elevated")
            << 4 << "warning.unable_to_connect_using_IKEv2_protocol";
        QTest::newRow("turnOffInternet") << 5 << "warning.internet_connection_failed";
        QTest::newRow("turnOnInternet") << 6 << "warning.internet_shutdown_failed";
    }

    void outerOperationsTurnExceptionsIntoTheirFailure()
    {
        QFETCH(int, operation);
        QFETCH(QString, key);
        throwEverywhere();
        privileges->throwing = false; // the elevation check comes before the catch-all
        bool changed = true;
        // One lambda per row index; changed is the output parameter that turnOnInternet needs.
        const std::function<OperationResult()> operations[] = {
            [&] { return platform->disconnect(); },
            [&] { return platform->connectPptp("h", "u", "p"); },
            [&] { return platform->connectL2tp("h", "u", "p", "k"); },
            [&] { return platform->connectIKEv2("h", "u", "p", true); },
            [&] { return platform->connectIKEv2("h", "u", "p", false); },
            [&] { return platform->turnOffInternet(); },
            [&] { return platform->turnOnInternet(changed); },
        };
        const OperationResult result = operations[operation]();
        QVERIFY(!result.success);
        // With no translator installed, the message is the bare key and the code is Ordinary.
        QCOMPARE(result.code, OperationResult::Ordinary);
        QCOMPARE(result.message, key);
    }

    void queriesFoldExceptionsIntoFalse()
    {
        // Without exceptions, a cut in force would make haveDisabledNetDevicesByKillSwitch true. A
        // false answer therefore comes from folding the exception, not from an empty state.
        firewall->inForce = os::TunnelState::Cut;
        throwEverywhere();
        QVERIFY(!platform->haveDisabledNetDevicesByKillSwitch());
        QVERIFY(!platform->turnOnNetDevices());
    }

    void ikev2ClaimedElevatedInUnelevatedProcessDialsNothing()
    {
        // The process is not administrator while the caller passes false for notAdmin. The attempt
        // must fail before any dialer call.
        privileges->administrator = false;
        const OperationResult result = platform->connectIKEv2("h", "u", "p", false);
        QCOMPARE(result.message, QStringLiteral("warning.unable_to_connect_using_IKEv2_protocol"));
        QVERIFY(dialer->calls.isEmpty());
    }

    void ikev2Attempts_data()
    {
        QTest::addColumn<bool>("notAdmin");
        QTest::addColumn<QString>("failing");      // dialer operation that fails with code 6
        QTest::addColumn<bool>("adapter");         // the tunnel's adapter carries the entry's name
        QTest::addColumn<QString>("failingRoute"); // destination whose route is refused
        QTest::addColumn<QString>("key");          // empty: success
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("after"); // routes, "destination@index"
        QTest::addColumn<QStringList>("lines"); // "C:" critical, "W:" warning
        // Recorded calls have these forms: write gives entry, kind, host and user; dial gives
        // entry, user and password; delete gives the entry.
        const QString write = "write KORVANE IKEv2 IKEv2 vpn.example user";
        const QString dial = "dial KORVANE IKEv2 user secret";
        const QString remove = "delete KORVANE IKEv2";
        const QString failed = "warning.cannot_open_ikev2_connection";
        // The full result is both half-space pairs, IPv4 and IPv6, on the tunnel adapter's index
        // 7.
        const QStringList all = {"0.0.0.0@7", "128.0.0.0@7", "::@7", "8000::@7"};
        QTest::newRow("elevated: both pairs laid")
            << false << "" << true << ""
            << "" << QStringList{write, dial} << all << QStringList();
        // Without administrator rights the tunnel is still dialed and the attempt succeeds, but no
        // route is laid: one critical and one warning are logged.
        QTest::newRow("not elevated: the tunnel takes everything, no route")
            << true << "" << true << ""
            << "" << QStringList{write, dial} << QStringList()
            << QStringList{"C:Can't add routes. Should be running as admin",
                           "W:IPv6 Routes haven't added"};
        // A non-administrator attempt does not need the adapter; its absence only logs a warning.
        QTest::newRow("not elevated: no adapter needed")
            << true << "" << false << ""
            << "" << QStringList{write, dial} << QStringList()
            << QStringList{"W:IKEv2 adapter not found"};
        // An elevated attempt needs the adapter for its routes, so a missing adapter fails and
        // deletes the entry.
        QTest::newRow("elevated: no adapter fails")
            << false << "" << false << "" << failed << QStringList{write, dial, remove}
            << QStringList() << QStringList{"W:IKEv2 adapter not found"};
        // A failed write only logs a critical line; the dial still runs, and its success decides
        // the result.
        QTest::newRow("failed first write: the dial decides")
            << false << "write" << true << ""
            << "" << QStringList{write, dial} << all
            << QStringList{"C:RasSetEntryProperties failure. Code: 6"};
        QTest::newRow("dial refused")
            << false << "dial" << true << "" << failed << QStringList{write, dial, remove}
            << QStringList() << QStringList{"C:RasDial failure. Code: 6"};
        // The message names the destination, the mask and the adapter's IPv4 address as gateway.
        // The tunnel is deleted, and no IPv4 route is left because the first of the pair is rolled
        // back.
        QTest::newRow("IPv4 route refused: tunnel hung up")
            << false << "" << true << "128.0.0.0" << failed << QStringList{write, dial, remove}
            << QStringList()
            << QStringList{"C:ERROR Creating route 128.0.0.0 128.0.0.0 10.0.0.2",
                           "C:IPv4 Routes haven't added"};
        // An IPv6 failure is only a warning: the attempt succeeds, keeping the IPv4 pair and no
        // IPv6 route.
        QTest::newRow("IPv6 route refused: still connected")
            << false << "" << true << "8000::"
            << "" << QStringList{write, dial} << QStringList{"0.0.0.0@7", "128.0.0.0@7"}
            << QStringList{"C:ERROR Creating route 8000::/1 fe80::2",
                           "W:IPv6 Routes haven't added"};
    }

    void ikev2Attempts()
    {
        QFETCH(bool, notAdmin);
        QFETCH(QString, failing);
        QFETCH(bool, adapter);
        QFETCH(QString, failingRoute);
        QFETCH(QString, key);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, after);
        QFETCH(QStringList, lines);
        privileges->administrator = !notAdmin;
        if (!failing.isEmpty())
            dialer->failing[failing] = os::DialUpError::AuthenticationFailed;
        // A second adapter is always present, so the lookup must find the tunnel by name rather
        // than take the first adapter.
        routes->adapters = {tunnel("eth0", 2, {"198.18.0.2"})};
        if (adapter)
            routes->adapters.append(tunnel("KORVANE IKEv2", 7, {"10.0.0.2", "fe80::2"}));
        if (!failingRoute.isEmpty())
            routes->failingDestinations[failingRoute] = os::RouteAccessDenied;
        // Expected messages must be registered before the call, and each one that is not received
        // fails the test.
        expectLines(lines);
        const OperationResult result =
            platform->connectIKEv2("vpn.example", "user", "secret", notAdmin);
        QCOMPARE(result.message, key);
        QCOMPARE(result.success, key.isEmpty());
        QCOMPARE(dialer->calls, calls);
        // A failed attempt leaves no tunnel; a successful one leaves its entry in place.
        QCOMPARE(dialer->connected.isEmpty(), !key.isEmpty());
        // routeTable returns sorted rows, so sorting the expectation makes the order routes were
        // added irrelevant.
        after.sort();
        QCOMPARE(routeTable(), after);
    }

    void pptpAndL2tpAttempts_data()
    {
        QTest::addColumn<bool>("l2tp");
        QTest::addColumn<QString>("sharedKey");
        QTest::addColumn<QString>("failing");  // dialer operation that fails with code 2
        QTest::addColumn<QString>("throwing"); // dialer operation that throws
        QTest::addColumn<QString>("key");      // empty: success
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("lines");
        // The entry is written twice before a PPTP dial, as the rows below show.
        const QString pptpWrite = "write KORVANE PPTP Pptp h u";
        const QString pptpDial = "dial KORVANE PPTP u p";
        const QString l2tpWrite = "write KORVANE L2TP L2tp h u";
        const QString l2tpDial = "dial KORVANE L2TP u p";
        QTest::newRow("pptp connected")
            << false << ""
            << ""
            << ""
            << "" << QStringList{pptpWrite, pptpWrite, pptpDial} << QStringList();
        // For L2TP the shared key is stored after each write.
        QTest::newRow("l2tp with its key") << true << "k"
                                           << ""
                                           << ""
                                           << ""
                                           << QStringList{l2tpWrite, "key KORVANE L2TP k",
                                                          l2tpWrite, "key KORVANE L2TP k", l2tpDial}
                                           << QStringList();
        // With an empty key, an empty key is stored after the first write and nothing after the
        // second.
        QTest::newRow("l2tp with an empty key: none stored at the second write")
            << true << ""
            << ""
            << ""
            << "" << QStringList{l2tpWrite, "key KORVANE L2TP ", l2tpWrite, l2tpDial}
            << QStringList();
        // A refused write logs a critical line with code 2 and stops before the dial; no delete is
        // recorded.
        QTest::newRow("kind refused by the system")
            << false << ""
            << "write"
            << ""
            << "warning.cannot_open_pptp_connection" << QStringList{pptpWrite, pptpWrite}
            << QStringList{"C:RasSetEntryProperties failure. Code: 2"};
        // A refused key stops before the dial without any log line.
        QTest::newRow("l2tp key refused")
            << true << "k"
            << "key"
            << ""
            << "warning.cannot_open_l2tp_connection"
            << QStringList{l2tpWrite, "key KORVANE L2TP k", l2tpWrite, "key KORVANE L2TP k"}
            << QStringList();
        // A refused dial fails without a log line and without a recorded delete.
        QTest::newRow("dial refused")
            << false << ""
            << "dial"
            << ""
            << "warning.cannot_open_pptp_connection" << QStringList{pptpWrite, pptpWrite, pptpDial}
            << QStringList();
        // The throwing dial does not appear among the calls; the entry is deleted in its place.
        QTest::newRow("a throwing step deletes the entry")
            << false << ""
            << ""
            << "dial"
            << "warning.cannot_open_pptp_connection"
            << QStringList{pptpWrite, pptpWrite, "delete KORVANE PPTP"} << QStringList();
    }

    void pptpAndL2tpAttempts()
    {
        QFETCH(bool, l2tp);
        QFETCH(QString, sharedKey);
        QFETCH(QString, failing);
        QFETCH(QString, throwing);
        QFETCH(QString, key);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, lines);
        if (!failing.isEmpty())
            dialer->failing[failing] = os::DialUpError::Unsupported;
        dialer->throwingOperation = throwing;
        expectLines(lines);
        const OperationResult result = l2tp ? platform->connectL2tp("h", "u", "p", sharedKey)
                                            : platform->connectPptp("h", "u", "p");
        QCOMPARE(result.message, key);
        QCOMPARE(result.success, key.isEmpty());
        QCOMPARE(dialer->calls, calls);
    }

    void pptpAndL2tpAreNotSupported()
    {
        QVERIFY(!platform->pptpSupports());
        QVERIFY(!platform->l2tpSupports());
        QVERIFY(platform->isPptpAsync());
        QVERIFY(platform->isL2tpAsync());
    }

    void disconnectHangsUpOnlyOurOwn_data()
    {
        QTest::addColumn<QStringList>("connected");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("left");
        // All three entries are always deleted in this order, whatever is connected.
        const QStringList deletes = {"delete KORVANE PPTP", "delete KORVANE L2TP",
                                     "delete KORVANE IKEv2"};
        QTest::newRow("nothing connected") << QStringList() << deletes << QStringList();
        // A connected entry is hung up just before its own delete.
        QTest::newRow("ours connected")
            << QStringList{"KORVANE IKEv2"}
            << QStringList{deletes[0], deletes[1], "hangUp KORVANE IKEv2", deletes[2]}
            << QStringList();
        // Only the program's own entries are hung up; another connection is left connected.
        QTest::newRow("another program's connection stays")
            << QStringList{"OTHER VPN", "KORVANE IKEv2"}
            << QStringList{deletes[0], deletes[1], "hangUp KORVANE IKEv2", deletes[2]}
            << QStringList{"OTHER VPN"};
    }

    void disconnectHangsUpOnlyOurOwn()
    {
        QFETCH(QStringList, connected);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, left);
        for (const QString& entry : connected)
            dialer->connected.insert(entry);
        // Every delete fails, yet disconnect still reports success.
        dialer->failing["delete"] = os::DialUpError::NoEntry; // not examined
        QVERIFY(platform->disconnect().success);
        QCOMPARE(dialer->calls, calls);
        // At most one entry is left in each row, so the order of the set's values does not matter.
        QStringList stillConnected = dialer->connected.values();
        QCOMPARE(stillConnected, left);
    }

    void switchPasses_data()
    {
        QTest::addColumn<bool>("restoring");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("message"); // empty: success
        QTest::addColumn<bool>("changed");
        QTest::newRow("cut done") << false << int(os::SwitchResult::Done) << "" << false;
        // NothingToDo counts as a failure in both directions, with the same text as Failed.
        QTest::newRow("cut already in place") << false << int(os::SwitchResult::NothingToDo)
                                              << "warning.failed_to_turn_off_the_internet" << false;
        QTest::newRow("cut refused") << false << int(os::SwitchResult::Failed)
                                     << "warning.failed_to_turn_off_the_internet" << false;
        // Unavailable gives the library text with the scripted code filled in by EnglishTexts.
        QTest::newRow("cut unavailable")
            << false << int(os::SwitchResult::Unavailable)
            << "Unable to connect to the 'Connection Manager' library (12)" << false;
        // Only a restore that was done reports changed as true.
        QTest::newRow("restore done") << true << int(os::SwitchResult::Done) << "" << true;
        QTest::newRow("restore with nothing cut")
            << true << int(os::SwitchResult::NothingToDo)
            << "warning.failed_to_turn_on_the_internet" << false;
        // A restore that failed has restored nothing.
        QTest::newRow("restore refused") << true << int(os::SwitchResult::Failed)
                                         << "warning.failed_to_turn_on_the_internet" << false;
        QTest::newRow("restore unavailable")
            << true << int(os::SwitchResult::Unavailable)
            << "Unable to connect to the 'Connection Manager' library (12)" << false;
    }

    void switchPasses()
    {
        QFETCH(bool, restoring);
        QFETCH(int, outcome);
        QFETCH(QString, message);
        QFETCH(bool, changed);
        EnglishTexts english;
        // The translator is removed right after the call and before the comparisons, so a failed
        // comparison cannot leave it installed for later tests.
        QCoreApplication::installTranslator(&english);
        // In scripted mode the fake answers with scriptedResult.
        firewall->scripted = true;
        firewall->scriptedResult.outcome = static_cast<os::SwitchResult::Outcome>(outcome);
        firewall->scriptedResult.code = 12;
        firewall->scriptedResult.detail = QStringLiteral("refused by the firewall");
        // A restore finds the cut in force, a cut finds none.
        if (restoring)
            firewall->inForce = os::TunnelState::Cut;
        // Failed and Unavailable outcomes must log a warning carrying the firewall's detail text.
        if (outcome == os::SwitchResult::Failed || outcome == os::SwitchResult::Unavailable)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("refused by the firewall"));
        // reported starts as the opposite of the expected value, so the comparison proves the
        // platform wrote it.
        bool reported = !changed;
        const OperationResult result =
            restoring ? platform->turnOnInternet(reported) : platform->turnOffInternet();
        QCoreApplication::removeTranslator(&english);
        QCOMPARE(result.success, message.isEmpty());
        QCOMPARE(result.message, message);
        if (restoring)
            QCOMPARE(reported, changed);
    }

    void cutIsRememberedUntilRestored()
    {
        QVERIFY(!platform->haveDisabledNetDevicesByKillSwitch());
        QVERIFY(platform->turnOffInternet().success);
        QVERIFY(platform->haveDisabledNetDevicesByKillSwitch());
        QVERIFY(!platform->turnOffInternet().success); // a second cut changes nothing
        QVERIFY(platform->haveDisabledNetDevicesByKillSwitch());
        // The return value tells whether a cut was lifted: true the first time, false when nothing
        // is cut.
        QVERIFY(platform->turnOnNetDevices());
        QVERIFY(!platform->haveDisabledNetDevicesByKillSwitch());
        QVERIFY(!platform->turnOnNetDevices());
    }

    // One policy is in force at a time: the cut holds over the tunnel's rules, and lockdown and
    // local-network sharing hold over every state once set.
    void firewallComposesOnePolicy_data()
    {
        QTest::addColumn<QString>("steps"); // g guard, u unguard, c cut, r restore, p protect
        // The state of each policy the firewall applied, in order.
        QTest::addColumn<QVector<int>>("states");
        QTest::addColumn<QString>("inForce"); // the state in force after the last step, "-": none
        const int connected = int(os::TunnelState::Connected);
        const int cut = int(os::TunnelState::Cut);
        const int disconnected = int(os::TunnelState::Disconnected);
        // A guard applies Connected; an unguard applies Disconnected and leaves nothing in force.
        QTest::newRow("guard, then lift") << "gu" << QVector<int>{connected, disconnected} << "-";
        QTest::newRow("cut over the guard")
            << "gc" << QVector<int>{connected, cut} << QString::number(cut);
        // A restore applies the guard's Connected policy again rather than lifting everything.
        QTest::newRow("restore goes back to the guard")
            << "gcr" << QVector<int>{connected, cut, connected} << QString::number(connected);
        // Protection set before any guard applies no policy itself; once set, the Disconnected
        // state stays in force after the unguard.
        QTest::newRow("lockdown holds after the tunnel")
            << "pgu" << QVector<int>{connected, disconnected} << QString::number(disconnected);
        // Protection set after the unguard applies Disconnected again at once, which gives a third
        // state.
        QTest::newRow("lockdown set while disconnected blocks at once")
            << "gup" << QVector<int>{connected, disconnected, disconnected}
            << QString::number(disconnected);
    }
    void firewallComposesOnePolicy()
    {
        QFETCH(QString, steps);
        QFETCH(QVector<int>, states);
        QFETCH(QString, inForce);
        os::FirewallPolicy tunnel;
        tunnel.state = os::TunnelState::Connected;
        tunnel.tunnelDevice = QStringLiteral("korvtun0");
        bool changed = false;
        bool protectedNow = false;
        // g guards, u unguards, c cuts, r restores and must report changed, and any other step
        // turns protection on.
        for (const QChar step : steps) {
            if (step == QLatin1Char('g'))
                platform->guardTunnel(tunnel);
            else if (step == QLatin1Char('u'))
                platform->unguardTunnel();
            else if (step == QLatin1Char('c'))
                QVERIFY(platform->turnOffInternet().success);
            else if (step == QLatin1Char('r'))
                QVERIFY(platform->turnOnInternet(changed).success && changed);
            else
                platform->setProtection(protectedNow = true, true);
        }
        QVector<int> seen;
        for (const os::FirewallPolicy& policy : firewall->applied) {
            seen << int(policy.state);
            // This is checked with the final flag: without a p step no policy may have lockdown;
            // with one, a policy has lockdown exactly when it allows the local network.
            QCOMPARE(policy.lockdown, protectedNow && policy.allowLan);
        }
        QCOMPARE(seen, states);
        QCOMPARE(firewall->inForce ? QString::number(int(*firewall->inForce)) : QStringLiteral("-"),
                 inForce);
        // The tunnel counts as guarded exactly when Connected is in force.
        QCOMPARE(platform->isTunnelGuarded(),
                 inForce == QString::number(int(os::TunnelState::Connected)));
    }

    void adapterLookupMatchesTheExactName()
    {
        // The lower-case adapter at index 3 differs only in case, so a match at index 7 shows that
        // the lookup is case-sensitive. The empty string gives a null address.
        routes->adapters = {tunnel("korvane ikev2", 3, {"10.0.0.9"}),
                            tunnel("KORVANE IKEv2", 7, {"10.0.0.2", "", "fe80::2"})};
        const AdapterInfo info = platform->getAdapterInfo("KORVANE IKEv2");
        QCOMPARE(info.ipv4Index, 7u);
        QCOMPARE(info.ipv6Index, 7u);
        // The null address is left out.
        QCOMPARE(info.addresses,
                 (QVector<QHostAddress>{QHostAddress("10.0.0.2"), QHostAddress("fe80::2")}));
        // A bare prefix of the name matches nothing, which gives index 0.
        QCOMPARE(platform->getAdapterInfo("KORVANE").ipv4Index, 0u);
        routes->adaptersCode = os::RouteAccessDenied;
        // When the adapter table can't be read, the lookup also gives index 0.
        QCOMPARE(platform->getAdapterInfo("KORVANE IKEv2").ipv4Index, 0u);
    }

    void ipv4Routes_data()
    {
        routeColumns();
        const QStringList both = {"0.0.0.0@7", "128.0.0.0@7"};
        // The IPv4 address is found among the others in any order; both halves are laid on index
        // 7.
        QTest::newRow("both laid") << true << QStringList{"fe80::2", "10.0.0.2"} << QStringList()
                                   << "" << true << both << "";
        QTest::newRow("not elevated")
            << false << QStringList{"10.0.0.2"} << QStringList() << "" << false << QStringList()
            << "Can't add routes. Should be running as admin";
        QTest::newRow("no IPv4 address")
            << true << QStringList{"fe80::2"} << QStringList() << "" << false << QStringList()
            << "ERROR: Adapter IPv4 Address not found! Route hasn't added";
        // Routes that are already present count as laid, and no duplicates are added.
        QTest::newRow("identical routes present")
            << true << QStringList{"10.0.0.2"} << both << "" << true << both << "";
        // A route to the same destination on another interface blocks the pair: it fails, and the
        // other device's route is kept.
        QTest::newRow("first taken by another device")
            << true << QStringList{"10.0.0.2"} << QStringList{"0.0.0.0@4"} << "" << false
            << QStringList{"0.0.0.0@4"} << "ERROR Creating route 0.0.0.0 128.0.0.0 10.0.0.2";
        // When the second route is refused, the first one is removed again, so the table ends
        // empty.
        QTest::newRow("second refused: first rolled back")
            << true << QStringList{"10.0.0.2"} << QStringList() << "128.0.0.0" << false
            << QStringList() << "ERROR Creating route 128.0.0.0 128.0.0.0 10.0.0.2";
    }

    void ipv4Routes() { checkRoutes(false); }

    void ipv6Routes_data()
    {
        routeColumns();
        const QStringList both = {"::@7", "8000::@7"};
        QTest::newRow("both laid") << true << QStringList{"10.0.0.2", "2001:db8::2", "fe80::2"}
                                   << QStringList() << "" << true << both << "";
        // A global IPv6 address is not enough; the routes need a link-local one.
        QTest::newRow("only global addresses")
            << true << QStringList{"2001:db8::2"} << QStringList() << "" << false << QStringList()
            << "ERROR: Adapter IPv6 Address not found! Route hasn't added";
        QTest::newRow("not elevated")
            << false << QStringList{"fe80::2"} << QStringList() << "" << false << QStringList()
            << "Can't add routes. Should be running as admin";
        // An existing first route counts, and only the second is added.
        QTest::newRow("identical first present")
            << true << QStringList{"fe80::2"} << QStringList{"::@7"} << "" << true << both << "";
        QTest::newRow("second refused: first rolled back")
            << true << QStringList{"fe80::2"} << QStringList() << "8000::" << false << QStringList()
            << "ERROR Creating route 8000::/1 fe80::2";
    }

    void ipv6Routes() { checkRoutes(true); }

    void tunnelRoutesGoWithTheTunnel()
    {
        routes->table = {onLink("0.0.0.0", 2)}; // not ours: half of another tunnel's pair
        // Prefix length 0 keeps this route from having the tunnel's half-space shape.
        routes->table.last().prefixLength = 0;
        AdapterInfo adapter;
        adapter.ipv4Index = adapter.ipv6Index = 7;
        adapter.addresses = {QHostAddress("10.0.0.2"), QHostAddress("fe80::2")};
        QVERIFY(platform->AddIpv4RoutesToAdapter(adapter));
        QVERIFY(platform->AddIpv6RoutesToAdapter(adapter));
        // The four tunnel routes join the one that is already there.
        QCOMPARE(routes->table.size(), 5);
        QVERIFY(platform->disconnect().success);
        QVERIFY(dialer->calls.contains("delete KORVANE IKEv2"));
        // disconnect removes the tunnel routes and keeps the other device's route.
        QCOMPARE(routes->table.size(), 1);
        QCOMPARE(routes->table[0].interfaceIndex, 2u);
        // Routes the system already dropped with their device count as removed.
        QVERIFY(platform->AddIpv4RoutesToAdapter(adapter));
        // This drops one of the two routes just added, as the system would when their device goes.
        routes->table.removeLast();
        QVERIFY(platform->deleteTunnelRoutes());
        QCOMPARE(routes->table.size(), 1);
        // With no tunnel routes left, deleting them again still succeeds.
        QVERIFY(platform->deleteTunnelRoutes());
    }

    void rdpListener_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("listening");
        // A listener bound to one specific address still counts.
        QTest::newRow("IPv4 listener on one address") << 2 << "192.0.2.5" << 3389 << 0 << true;
        QTest::newRow("IPv6 listener") << 2 << "::" << 3389 << 0 << true;
        QTest::newRow("established without listener") << 5 << "0.0.0.0" << 3389 << 0 << false;
        QTest::newRow("listener on another port") << 2 << "0.0.0.0" << 3390 << 0 << false;
        // A nonzero table code gives false even though a matching row is present.
        QTest::newRow("table unreadable") << 2 << "0.0.0.0" << 3389 << 2 << false;
    }

    void rdpListener()
    {
        QFETCH(int, state);
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(int, code);
        QFETCH(bool, listening);
        FakeTcpTable table;
        os::TcpRow other;
        // A second listening row on port 22 sits first, so the answer must come from the row on
        // the remote-desktop port.
        other.state = 2;
        other.localPort = 22;
        os::TcpRow row;
        row.state = state;
        row.localAddress = QHostAddress(address);
        row.localPort = static_cast<quint16>(port);
        table.rows = {other, row};
        table.code = code;
        // The check is static and reads only the given table.
        QCOMPARE(WindowsPlatform::IsRdpListening(table), listening);
    }

    void runOnStartWritesTheProgramPath()
    {
        QVERIFY(!platform->isRunOnStart());
        // Setting twice must leave a single entry, holding the application's path.
        platform->setRunOnStart(true);
        platform->setRunOnStart(true);
        QVERIFY(platform->isRunOnStart());
        QCOMPARE(autostart->entries.size(), 1);
        QCOMPARE(autostart->entries.value("KORVANE"), QCoreApplication::applicationFilePath());
        platform->setRunOnStart(false);
        QVERIFY(!platform->isRunOnStart());
        // Removing an entry that is already gone is harmless.
        platform->setRunOnStart(false);
        QVERIFY(autostart->entries.isEmpty());
    }

    void injectorOwnsItsPlatform()
    {
        PlatformInjector system;
        // A default-constructed injector makes its own WindowsPlatform.
        QVERIFY(dynamic_cast<WindowsPlatform*>(&system.platform()));
        auto* given = new WindowsPlatform;
        PlatformInjector injector{std::unique_ptr<IPlatform>(given)};
        // A given platform is used as is, at the same address, and the injector owns it through
        // the unique_ptr.
        QCOMPARE(&injector.platform(), static_cast<IPlatform*>(given));
    }

private:
    // C: expects a critical message and W: a warning; the rest is the exact text.
    static void expectLines(const QStringList& lines)
    {
        for (const QString& line : lines)
            QTest::ignoreMessage(line.startsWith("C:") ? QtCriticalMsg : QtWarningMsg,
                                 line.mid(2).toUtf8().constData());
    }

    // Rows are rendered as destination@index and sorted, so comparisons don't depend on table
    // order.
    QStringList routeTable() const
    {
        QStringList table;
        for (const os::RouteRow& row : routes->table)
            table << row.destination.toString() + '@' + QString::number(row.interfaceIndex);
        table.sort();
        return table;
    }

    // Both route tests share these columns, so checkRoutes can read them either way.
    static void routeColumns()
    {
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QStringList>("present"); // "destination@index" before the call
        QTest::addColumn<QString>("failing");     // destination whose adding fails
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<QString>("line");
    }

    void checkRoutes(bool ipv6)
    {
        QFETCH(bool, admin);
        QFETCH(QStringList, addresses);
        QFETCH(QStringList, present);
        QFETCH(QString, failing);
        QFETCH(bool, ok);
        QFETCH(QStringList, after);
        QFETCH(QString, line);
        privileges->administrator = admin;
        for (const QString& entry : present)
            routes->table.append(onLink(entry.section('@', 0, 0), entry.section('@', 1).toUInt()));
        if (!failing.isEmpty())
            routes->failingDestinations[failing] = os::RouteAccessDenied;
        AdapterInfo adapter;
        adapter.ipv4Index = adapter.ipv6Index = 7;
        for (const QString& address : addresses)
            adapter.addresses.append(QHostAddress(address));
        // An expected line is always logged at critical level.
        if (!line.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg, line.toUtf8().constData());
        QCOMPARE(ipv6 ? platform->AddIpv6RoutesToAdapter(adapter)
                      : platform->AddIpv4RoutesToAdapter(adapter),
                 ok);
        // Every row must be an on-link route with prefix length 1 and no gateway, whether it was
        // present before or laid by the platform.
        for (const os::RouteRow& row : routes->table) {
            QVERIFY(row.gateway.isNull());
            QCOMPARE(row.prefixLength, 1);
        }
        after.sort();
        QCOMPARE(routeTable(), after);
    }
};

// The test runs without a GUI application object.
QTEST_GUILESS_MAIN(TestWindowsPlatform)
#include "test_windows_platform.moc"
