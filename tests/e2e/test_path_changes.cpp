// A live tunnel follows the machine's way out, in the network lab with its IKEv2 responder, over
// OpenVPN UDP, OpenVPN TCP and IKEv2 with the kill switch on, through the real connection chain
// and the real watches:
//  - roaming: the client's uplink moves to a second link with another address and default route
//    (`lab roam`); the chain re-establishes in place and is Connected again, and nothing but the
//    tunnel's own traffic to the VPN server (and the links' housekeeping) reaches either uplink;
//  - sleep: a stand-in logind on a private bus of the test's own announces the sleep, the VPN
//    server drops the client's session (`lab forget`), then the resume; the chain, blocked
//    throughout, is Connected again, and nothing else left.
// How long either takes is measured by bench/bench_path.

#include "event_wait.h"
#include "os/linux/logind_sleep_watch.h"
#include "os/linux/rtnetlink_uplink_watch.h"
#include "path_follower.h"
#include "support/lab_roam.h"
#include "support/netns_fixture.h"
#include "support/stand_in_logind.h"

#include <QtTest>

using namespace korvane;
using namespace korvane::test;

namespace {

/// The give-up window of an in-place re-establishment, and a little over.
const qint64 REESTABLISH_LIMIT_MS = 25000;

void protocolRows()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("wire");
    QTest::newRow("OpenVPN UDP") << int(ProtocolType::OpenVpnUdp) << "udp";
    QTest::newRow("OpenVPN TCP") << int(ProtocolType::OpenVpnTcp) << "tcp";
    QTest::newRow("IKEv2") << int(ProtocolType::IKEv2) << "ikev2";
}

/// The product's keeper, so that a break is noticed as the product notices it.
ConnectionChain::Timing productKeeperTiming()
{
    ConnectionChain::Timing timing = shortLabTiming();
    timing.keeper = ConnectionChain::Timing().keeper;
    return timing;
}

void checkOutcome(const PathChangeOutcome& outcome, const LabRig& rig, const QString& wire)
{
    QVERIFY2(outcome.error.isEmpty(), qPrintable(outcome.error));
    QVERIFY2(outcome.reestablished, "not Connected again in place");
    QCOMPARE(outcome.modes.first(), int(ConnectionChain::Connecting));
    QCOMPARE(outcome.modes.last(), int(ConnectionChain::Connected));
    QVERIFY(!outcome.modes.contains(int(ConnectionChain::Failed)));
    QVERIFY(!rig.killSwitcher.isInternetOff());
    const QStringList leaks = disallowed(outcome.flows, inPlaceAllowed(rig.env, wire));
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(", ")));
    qInfo("%s: Connected again %lld ms after the change", qPrintable(wire), outcome.msToConnected);
}

} // namespace

class TestPathChanges : public QObject
{
    Q_OBJECT

    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        if (qEnvironmentVariable("KORVANE_STAND_IN_LOGIND") == "1")
            return;
        KORVANE_SKIP_FOR(qEnvironmentVariable("KORVANE_IKEV2_LAB_UNAVAILABLE"));
        QVERIFY2(!LabEnv::current().isEmpty(), "not inside the lab");
        assertNotHostNetns();
        QVERIFY(home.isValid());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    }

    // The stand-in logind's own process (started by StandInLogind).
    void serveStandInLogind()
    {
        if (qEnvironmentVariable("KORVANE_STAND_IN_LOGIND") != "1")
            QSKIP("only run by StandInLogind");
        QVERIFY(StandInLogind::serve());
    }

    void roaming_data() { protocolRows(); }
    void roaming()
    {
        QFETCH(int, protocol);
        QFETCH(QString, wire);
        LabRig rig(100);
        QVERIFY(
            rig.init(QFlags<ProtocolType>(ProtocolType(protocol)), true, productKeeperTiming()));
        PathFollower follower(*rig.chain, nullptr, std::make_unique<os::RtnetlinkUplinkWatch>());
        QVERIFY(rig.chain->connect(rig.server).success);
        // Twice: away to the second link and back again.
        for (int round = 0; round < 2; ++round) {
            const PathChangeOutcome outcome = followPathChange(
                rig, [&] { return labCommand(rig.env, "roam"); }, REESTABLISH_LIMIT_MS);
            checkOutcome(outcome, rig, wire);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(rig.api.receiveIp().isProtected);
        }
        QVERIFY(rig.chain->disconnect().success);
    }

    void sleep_data() { protocolRows(); }
    void sleep()
    {
        QFETCH(int, protocol);
        QFETCH(QString, wire);
        StandInLogind logind;
        QVERIFY2(logind.start(), qPrintable(logind.error()));
        LabRig rig(100);
        QVERIFY(
            rig.init(QFlags<ProtocolType>(ProtocolType(protocol)), true, productKeeperTiming()));
        auto watch = std::make_unique<os::LogindSleepWatch>(logind.bus());
        QVERIFY(watch->isWatching());
        QVERIFY(logind.waitForInhibitors(1));
        PathFollower follower(*rig.chain, std::move(watch), nullptr);
        QVERIFY(rig.chain->connect(rig.server).success);

        const PathChangeOutcome outcome = followPathChange(
            rig,
            [&] {
                // The block is laid before the sleep is let go.
                if (!logind.announce(true) || !logind.waitForInhibitors(0))
                    return false;
                // Asleep: the VPN server drops the client's session.
                return labCommand(rig.env, "forget") && logind.announce(false);
            },
            REESTABLISH_LIMIT_MS);
        checkOutcome(outcome, rig, wire);
        // The delay lock is taken again for the next sleep.
        QVERIFY(logind.waitForInhibitors(1));
        QVERIFY(rig.chain->disconnect().success);
    }
};

QTEST_GUILESS_MAIN(TestPathChanges)
#include "test_path_changes.moc"
