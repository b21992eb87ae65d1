// The status controller's connect while the kill switch holds the network and the network does
// not come back: nothing connects, no box, the connection chain's break handling decides. The
// real kill switch runs, so the work happens inside a network namespace of the test's own.

#include "controllers/status_controller.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/gui_test_main.h"
#include "support/gui/modal_box_answerer.h"
#include "support/netns_fixture.h"

using korvane::test::DesktopFixture;
using korvane::test::ModalBoxAnswerer;
using korvane::test::NetnsFixture;
using korvane::test::NetnsRun;
using korvane::test::selfNetns;

class TestStatusKillSwitch : public QObject
{
    Q_OBJECT

private slots:
    void connectLeavesACutNetworkToTheChain();
};

void TestStatusKillSwitch::connectLeavesACutNetworkToTheChain()
{
    if (selfNetns().isEmpty()) {
        KORVANE_REQUIRE_NETNS(false);
        NetnsFixture ns;
        QVERIFY2(ns.create(1, QStringLiteral("ks")), qPrintable(ns.lastError()));
        const NetnsRun inner = ns.runSelf(0, QStringLiteral("connectLeavesACutNetworkToTheChain"));
        QVERIFY2(inner.ok(), inner.output.constData());
        return;
    }
    korvane::test::assertNotHostNetns();

    DesktopFixture f;
    // A hung reply fails within seconds.
    f.serviceTimeoutMs = 3000;
    QVERIFY2(f.start(), qPrintable(f.service.errorString()));
    QVERIFY(f.renew());
    QVERIFY(f.signIn());
    f.facade->settings().setKillSwitch(true);
    f.facade->killSwitcher().stopInternet();
    QVERIFY(f.facade->killSwitchWasDisconnectingTheInternet());

    // The reachability probe gets no answer: the network "does not come back".
    QVERIFY(
        f.service.control({{"override", QJsonArray{QJsonObject{{"path", "/"}, {"close", true}}}}}));
    f.service.skipLoggedRequests();
    ModalBoxAnswerer answerer;
    StatusController controller(*f.facade, f.viewManager);
    controller.connect();

    QCOMPARE(answerer.boxes().size(), 0);
    for (const QString& path : f.service.requestedPaths())
        QVERIFY2(path == QLatin1String("/") || path.startsWith(QLatin1String("/ip")),
                 qPrintable(path));
    QVERIFY(f.service.requestedPaths().contains(QStringLiteral("/")));
    // The chain's break handling with the kill switch on: the network is cut again.
    QVERIFY(f.facade->killSwitchWasDisconnectingTheInternet());
    QVERIFY(f.facade->connection().mode() != korvane::ConnectionChain::Connected);
    f.release();
}

KORVANE_GUI_TEST_MAIN(TestStatusKillSwitch)
#include "test_status_kill_switch.moc"
