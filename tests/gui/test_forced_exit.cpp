// The quit road over the real facade with a scripted platform and service: the tunnel goes down,
// a wait in progress ends at once, a quit is never taken for a break, and a disconnect that
// keeps failing cannot hold the quit beyond its time.

#include "core/conn_fakes.h"
#include "event_wait.h"
#include "forced_exit.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QtTest>
#include <memory>

using korvane::ConnectionChain;
using korvane::VpnManager;
using korvane::test::TemporaryUserDirs;

namespace {

/// How long a road may take before the test stops waiting for it: far beyond any it takes.
const int ROAD_LIMIT_MS = 15000;

VpnServerInformation ikev2Server()
{
    VpnServerInformation s;
    s.countryId = 1;
    s.available = true;
    s.name = QStringLiteral("de-1");
    s.host = QStringLiteral("de-1.vpn.example.net");
    s.hasCredentials = true;
    s.userName = QStringLiteral("user");
    s.password = QStringLiteral("secret");
    return s;
}

/// The facade over fakes; the platform dials IKEv2 and counts the tunnels that are up.
struct Rig
{
    TemporaryUserDirs dirs;
    FakeServerApi api;
    FakePlatform* platform = nullptr;
    std::unique_ptr<VpnManager> facade;

    Rig()
    {
        auto owned = std::make_unique<FakePlatform>();
        platform = owned.get();
        facade.reset(new VpnManager(api, std::move(owned)));
        facade->settings().setProtocolTypes(ProtocolType::IKEv2);
    }

    bool connect()
    {
        return facade->connection().connect(ikev2Server()).success && platform->tunnels.load() == 1;
    }
};

} // namespace

class TestForcedExit : public QObject
{
    Q_OBJECT

private slots:
    void init() { korvane::QuitAbort::reset(); }
    void defaults();
    void quitRoad_data();
    void quitRoad();
    void quitDuringACheckIsNoBreak();
    void cleanup();
};

void TestForcedExit::defaults()
{
    const ForcedExit::Timing timing;
    QCOMPARE(timing.retryPeriodMs, 100);
    QCOMPARE(timing.budgetMs, 10000);
}

// The road's budget runs on a clock of the test's own, on which every disconnect takes 60 ms: a
// disconnect that keeps failing is tried until 300 ms have passed on it, five times. A connect
// under way is hung up first (which ends its dial), then the road's own disconnect follows.
void TestForcedExit::quitRoad_data()
{
    QTest::addColumn<bool>("disconnectFails");
    QTest::addColumn<bool>("duringConnect");
    QTest::addColumn<int>("disconnects");
    QTest::newRow("connected: the tunnel goes down") << false << false << 1;
    QTest::newRow("disconnect keeps failing: ends at its time") << true << false << 5;
    QTest::newRow("connect under way: its wait ends at once") << false << true << 2;
}

void TestForcedExit::quitRoad()
{
    QFETCH(bool, disconnectFails);
    QFETCH(bool, duringConnect);
    QFETCH(int, disconnects);
    Rig rig;
    int disconnectsBefore = 0;
    ForcedExit forcedExit(*rig.facade, {20, 300}, [&] {
        return qint64(60) * (rig.platform->count(QStringLiteral("disconnect")) - disconnectsBefore);
    });
    QSignalSpy finished(&forcedExit, &ForcedExit::finished);

    if (duringConnect) {
        // A dial that would take 20 s unless it is hung up.
        rig.platform->ikev2DelayMs = 20000;
        rig.platform->hangUpEndsDial = true;
        rig.platform->ikev2Result = OperationResult(QStringLiteral("dial ended"));
        QTimer::singleShot(100, [&] {
            disconnectsBefore = rig.platform->count(QStringLiteral("disconnect"));
            forcedExit.run();
        });
        QVERIFY(!rig.facade->connection().connect(ikev2Server()).success);
        // The quit's hang-up ended the dial; it was not waited out.
        QVERIFY(rig.platform->dialEndedEarly.load());
    } else {
        QVERIFY(rig.connect());
        if (disconnectFails)
            rig.platform->disconnectResult = OperationResult(QStringLiteral("refused"));
        disconnectsBefore = rig.platform->count(QStringLiteral("disconnect"));
        forcedExit.run();
    }
    QVERIFY(forcedExit.isRequested());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, ROAD_LIMIT_MS);
    QCOMPARE(rig.platform->count(QStringLiteral("disconnect")) - disconnectsBefore, disconnects);
    QVERIFY(forcedExit.isFinished());
    if (disconnectFails) {
        QCOMPARE(rig.platform->tunnels.load(), 1);
    } else {
        QCOMPARE(rig.platform->tunnels.load(), 0);
    }
    // Nothing connects once the quit has begun, and a second run does nothing.
    QVERIFY(!rig.facade->connection().connect(ikev2Server()).success);
    forcedExit.run();
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(
        rig.platform->count(QStringLiteral("ikev2 de-1.vpn.example.net user secret admin")) +
            rig.platform->count(QStringLiteral("ikev2 de-1.vpn.example.net user secret notAdmin")),
        1);
}

// With the kill switch on, a check in progress that the quit interrupts would read as a break
// and cut the network; the quit stops the keeper first and never cuts.
void TestForcedExit::quitDuringACheckIsNoBreak()
{
    Rig rig;
    rig.facade->settings().setKillSwitch(true);
    QVERIFY(rig.connect());
    rig.api.ip = FakeServerApi::ipResult(0, false); // any check that ends now is a break
    rig.api.ipDelayMs = 300;
    ForcedExit forcedExit(*rig.facade, {20, 2000});
    rig.api.onReceiveIp = [&] { QTimer::singleShot(50, &forcedExit, &ForcedExit::run); };
    QTRY_VERIFY_WITH_TIMEOUT(forcedExit.isFinished(), 5000);
    QTest::qWait(400); // the interrupted check has ended
    QCOMPARE(rig.platform->count(QStringLiteral("turnOff")), 0);
    QVERIFY(!rig.facade->killSwitchWasDisconnectingTheInternet());
    QCOMPARE(rig.platform->tunnels.load(), 0);
    QCOMPARE(rig.facade->connection().mode(), ConnectionChain::Disconnected);
}

void TestForcedExit::cleanup()
{
    // The road ended an event loop of this test's; the next test gets a loop that runs again.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    korvane::QuitAbort::reset();
}

QTEST_GUILESS_MAIN(TestForcedExit)
#include "test_forced_exit.moc"
