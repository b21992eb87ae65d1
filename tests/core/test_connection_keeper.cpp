#include "conn_fakes.h"
#include "connection_keeper.h"
#include "os/tunnel_traffic.h"
#include "tunnel_probe.h"
#include "tunnel_resolvers.h"

#include <QtTest>

using korvane::ConnectionKeeper;

namespace {

/// The received counter of one tunnel device; other names are no tunnel device.
class FakeTunnelTraffic : public korvane::os::TunnelTraffic
{
public:
    QString device = QStringLiteral("tun0");
    qint64 packets = 0;
    qint64 receivedPackets(const QString& name) override { return name == device ? packets : -1; }
};

/// Counts what it is asked to send; the test says when an answer comes.
class FakeTunnelProbe : public korvane::TunnelProbe
{
public:
    QList<QHostAddress> targets;
    int sends = 0;
    void setTargets(const QList<QHostAddress>& list) override { targets = list; }
    bool hasTargets() const override { return !targets.isEmpty(); }
    void send() override { ++sends; }
    void answer() { emit answered(); }
};

korvane::TunnelResolvers tunnel(bool withResolver)
{
    korvane::TunnelResolvers resolvers;
    resolvers.device = QStringLiteral("tun0");
    if (withResolver)
        resolvers.servers << QHostAddress(QStringLiteral("198.19.53.1"));
    return resolvers;
}

} // namespace

class TestConnectionKeeper : public QObject
{
    Q_OBJECT
private:
    static constexpr int PERIOD_MS = 20;

private slots:
    void initTestCase() { qRegisterMetaType<ConnectionKeeper::BreakReason>(); }

    void defaultPeriod()
    {
        FakeServerApi api;
        QCOMPARE(ConnectionKeeper::CHECK_PERIOD_MS, 1500);
        QCOMPARE(ConnectionKeeper::CHECK_BOUND_MS, 1500);
        QCOMPARE(ConnectionKeeper::PROBE_INTERVAL_MS, 250);
        QCOMPARE(ConnectionKeeper::SILENCE_LIMIT_MS, 1200);
        QCOMPARE(ConnectionKeeper::UNPROBED_SILENCE_LIMIT_MS, 3000);
        QCOMPARE(ConnectionKeeper::UNANSWERED_LIMIT, 4);
        const ConnectionKeeper keeper(api);
        QCOMPARE(keeper.period(), 1500);
        QCOMPARE(keeper.timing().checkBoundMs, 1500);
        QCOMPARE(keeper.timing().probeIntervalMs, 250);
        QCOMPARE(keeper.timing().silenceLimitMs, 1200);
        QCOMPARE(keeper.timing().unprobedSilenceLimitMs, 3000);
        QCOMPARE(keeper.timing().unansweredLimit, 4);
    }

    // Unanswered checks against what the tunnel shows while they wait. The clock moves only
    // while a check waits: a little for an answered one, the whole bound for an unanswered one,
    // with the tunnel's sign of life (if any) half-way. `answers` is the run of check outcomes
    // ('a' answered protected, 'u' unanswered) and `breakAt` the check (1-based) that reports
    // the break, 0 for none.
    void unansweredChecks_data()
    {
        QTest::addColumn<bool>("resolver");    // the tunnel handed out a DNS server to ask
        QTest::addColumn<QString>("counting"); // the device whose counter exists
        QTest::addColumn<QString>("life");     // 'p' a probe answer, 'c' a counter rise, '-' none
        QTest::addColumn<QString>("answers");
        QTest::addColumn<int>("breakAt");
        const QString tun0 = QStringLiteral("tun0");
        QTest::newRow("dead: the first unanswered check") << true << tun0 << "-"
                                                          << "auuu" << 2;
        QTest::newRow("dead after answers") << true << tun0 << "-"
                                            << "aaau" << 4;
        QTest::newRow("dead, no counter: the first unanswered check") << true << QString() << "-"
                                                                      << "auuu" << 2;
        QTest::newRow("probe answered: lost checks are no break") << true << tun0 << "p"
                                                                  << "auauuaua" << 0;
        QTest::newRow("counter rose: lost checks are no break") << false << tun0 << "c"
                                                                << "auauuaua" << 0;
        QTest::newRow("carries, yet never answered: the limit ends it") << true << tun0 << "p"
                                                                        << "auuuuu" << 5;
        QTest::newRow("dead, nothing to ask: silent through two checks") << false << tun0 << "-"
                                                                         << "auuu" << 3;
        QTest::newRow("another program's tunnel receiving tells nothing")
            << false << QStringLiteral("tun1") << "c"
            << "auuuuu" << 5;
        QTest::newRow("nothing tells: the limit ends it") << false << QString() << "-"
                                                          << "auuuuu" << 5;
        QTest::newRow("answered between losses") << true << tun0 << "-"
                                                 << "aaaaa" << 0;
    }
    void unansweredChecks()
    {
        QFETCH(bool, resolver);
        QFETCH(QString, counting);
        QFETCH(QString, life);
        QFETCH(QString, answers);
        QFETCH(int, breakAt);
        FakeServerApi api;
        FakeTunnelTraffic traffic;
        traffic.device = counting;
        FakeTunnelProbe probe;
        qint64 clockMs = 0;
        for (const QChar answer : answers)
            api.ipQueue << FakeServerApi::ipResult(answer == QLatin1Char('a') ? 0 : 2,
                                                   answer == QLatin1Char('a'));
        api.ip = FakeServerApi::protectedIp();
        ConnectionKeeper::Timing timing;
        timing.periodMs = PERIOD_MS;
        ConnectionKeeper keeper(
            api, timing, &traffic, [&] { return clockMs; }, &probe);
        keeper.watch(tunnel(resolver));
        QSignalSpy breaks(&keeper, &ConnectionKeeper::breakDetected);
        // The queue's head tells the check's outcome before it is taken. An answer's own packets
        // arrive on the tunnel during its check.
        api.onReceiveIp = [&] {
            const bool unanswered = !api.ipQueue.isEmpty() && api.ipQueue.first().code == 2;
            if (!unanswered) {
                clockMs += 100;
                ++traffic.packets;
                return;
            }
            clockMs += timing.checkBoundMs / 2;
            if (life == QLatin1String("p"))
                probe.answer();
            else if (life == QLatin1String("c"))
                ++traffic.packets;
            clockMs += timing.checkBoundMs - timing.checkBoundMs / 2;
        };
        keeper.start();
        if (breakAt == 0) {
            QTRY_VERIFY_WITH_TIMEOUT(api.ipCalls >= answers.size() + 2, 2000);
            QCOMPARE(breaks.count(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(breaks.count(), 1, 2000);
        QCOMPARE(api.ipCalls, breakAt);
        QCOMPARE(breaks.first().first().value<ConnectionKeeper::BreakReason>(),
                 ConnectionKeeper::NoInternet);
        QCOMPARE(api.lastIpBoundMs, ConnectionKeeper::CHECK_BOUND_MS);
    }

    // The tunnel is asked only while a check waits past a probe interval, and an unanswered
    // check that is no break is followed by the next at once, not a period later.
    void probesWhileACheckWaits_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<bool>("probed");
        QTest::newRow("quick answers: nothing asked") << 0 << true << false;
        QTest::newRow("slow answers: asked meanwhile") << 80 << true << true;
        QTest::newRow("slow, unanswered: asked meanwhile") << 80 << false << true;
    }
    void probesWhileACheckWaits()
    {
        QFETCH(int, delayMs);
        QFETCH(bool, answered);
        QFETCH(bool, probed);
        FakeServerApi api;
        api.ip = FakeServerApi::ipResult(answered ? 0 : 2, answered);
        api.ipDelayMs = delayMs;
        FakeTunnelTraffic traffic;
        FakeTunnelProbe probe;
        ConnectionKeeper::Timing timing;
        timing.periodMs = 1000; // a second check within the wait below comes at once, or never
        timing.probeIntervalMs = 10;
        timing.unansweredLimit = 1000;
        ConnectionKeeper keeper(
            api, timing, &traffic, [] { return qint64(0); }, &probe);
        keeper.watch(tunnel(true));
        QSignalSpy breaks(&keeper, &ConnectionKeeper::breakDetected);
        keeper.start();
        QTRY_VERIFY_WITH_TIMEOUT(api.ipCalls >= 1, 3000);
        QTest::qWait(3 * delayMs + 50);
        keeper.stop();
        QCOMPARE(probe.sends > 0, probed);
        QCOMPARE(breaks.count(), 0);
        QCOMPARE(api.ipCalls > 1, !answered);
        QCOMPARE(probe.targets, tunnel(true).servers);
    }

    void verdicts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("isProtected");
        QTest::addColumn<int>("reason"); // -1: no break
        QTest::newRow("protected") << 0 << true << -1;
        QTest::newRow("unreadable reply") << 4 << false << -1;
        QTest::newRow("not protected") << 0 << false << int(ConnectionKeeper::NotProtected);
        QTest::newRow("service error") << 1 << false << int(ConnectionKeeper::NotProtected);
        QTest::newRow("empty reply") << 2 << false << int(ConnectionKeeper::NoInternet);
        QTest::newRow("empty reply, protected") << 2 << true << int(ConnectionKeeper::NoInternet);
        QTest::newRow("service error, protected")
            << 1 << true << int(ConnectionKeeper::OtherFailure);
    }
    void verdicts()
    {
        QFETCH(int, code);
        QFETCH(bool, isProtected);
        QFETCH(int, reason);
        FakeServerApi api;
        api.ip = FakeServerApi::ipResult(code, isProtected);
        ConnectionKeeper keeper(api, PERIOD_MS);
        QSignalSpy breaks(&keeper, &ConnectionKeeper::breakDetected);
        keeper.start();
        if (reason < 0) {
            QTRY_VERIFY_WITH_TIMEOUT(api.ipCalls >= 5, 2000); // keeps watching
            QCOMPARE(breaks.count(), 0);
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(breaks.count(), 1, 2000);
        QCOMPARE(breaks.first().first().value<ConnectionKeeper::BreakReason>(),
                 ConnectionKeeper::BreakReason(reason));
        // Reported once, then stopped until started again.
        const int calls = api.ipCalls;
        QTest::qWait(5 * PERIOD_MS);
        QCOMPARE(api.ipCalls, calls);
        QCOMPARE(breaks.count(), 1);
        keeper.start();
        QTRY_COMPARE_WITH_TIMEOUT(breaks.count(), 2, 2000);
    }

    void slowLookupSkipsTicks()
    {
        FakeServerApi api;
        api.ipDelayMs = 6 * PERIOD_MS;
        ConnectionKeeper keeper(api, PERIOD_MS);
        keeper.start();
        QTest::qWait(30 * PERIOD_MS);
        keeper.stop();
        QCOMPARE(api.ipMostInFlight, 1);
        // About one lookup per slow lookup, not one per tick.
        QVERIFY2(api.ipCalls >= 2 && api.ipCalls <= 30 / 6 + 1,
                 qPrintable(QString::number(api.ipCalls)));
    }

    void stopDuringLookupDropsResult()
    {
        FakeServerApi api;
        api.ip = FakeServerApi::ipResult(0, false);
        api.ipDelayMs = 100;
        ConnectionKeeper keeper(api, PERIOD_MS);
        QSignalSpy breaks(&keeper, &ConnectionKeeper::breakDetected);
        api.onReceiveIp = [&] { QTimer::singleShot(10, [&] { keeper.stop(); }); };
        keeper.start();
        QTRY_COMPARE_WITH_TIMEOUT(api.ipCalls, 1, 2000);
        QTest::qWait(300);
        QCOMPARE(breaks.count(), 0);
        QCOMPARE(api.ipCalls, 1);
    }

    // A lookup that outlives a stop and a new start belongs to the old run: its verdict is
    // dropped, and the new run judges by its own lookups.
    void resultOfEarlierStartDropped()
    {
        FakeServerApi api;
        api.ipDelayMs = 100;
        api.ipQueue << FakeServerApi::ipResult(0, false); // the first, slow lookup: a break
        ConnectionKeeper keeper(api, PERIOD_MS);
        QSignalSpy breaks(&keeper, &ConnectionKeeper::breakDetected);
        bool restarted = false;
        api.onReceiveIp = [&] {
            if (!restarted) {
                restarted = true;
                QTimer::singleShot(10, [&] {
                    keeper.stop();
                    keeper.start();
                    api.ipDelayMs = 0;
                });
            }
        };
        keeper.start();
        QTRY_VERIFY_WITH_TIMEOUT(api.ipCalls >= 4, 2000);
        QTest::qWait(150); // the stale answer has returned by now
        QCOMPARE(breaks.count(), 0);
        keeper.stop();
    }
};

QTEST_GUILESS_MAIN(TestConnectionKeeper)
#include "test_connection_keeper.moc"
