#include "conn_fakes.h"
#include "connection_keeper.h"
#include "os/tunnel_traffic.h"

#include <QtTest>

using korvane::ConnectionKeeper;

namespace {

/// Tunnel counters that rise by `step` at every read; -1 stands for no tunnel device.
class FakeTunnelTraffic : public korvane::os::TunnelTraffic
{
public:
    qint64 packets = 0;
    qint64 step = 0;
    qint64 receivedPackets() override
    {
        if (packets < 0)
            return -1;
        packets += step;
        return packets;
    }
};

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
        QCOMPARE(ConnectionKeeper::SILENCE_LIMIT_MS, 2000);
        QCOMPARE(ConnectionKeeper::UNANSWERED_LIMIT, 4);
        const ConnectionKeeper keeper(api);
        QCOMPARE(keeper.period(), 1500);
        QCOMPARE(keeper.timing().checkBoundMs, 1500);
        QCOMPARE(keeper.timing().silenceLimitMs, 2000);
        QCOMPARE(keeper.timing().unansweredLimit, 4);
    }

    // Unanswered checks against what the tunnel devices show. Every unanswered check waits out
    // its bound on the clock; `answers` is the run of check outcomes ('a' answered protected,
    // 'u' unanswered) and `breakAt` the check (1-based) that reports the break, 0 for none.
    void unansweredChecks_data()
    {
        QTest::addColumn<qint64>("packets"); // -1: no tunnel device
        QTest::addColumn<qint64>("step");    // rise of the counter per read
        QTest::addColumn<QString>("answers");
        QTest::addColumn<int>("breakAt");
        QTest::newRow("dead after an answer: first unanswered check") << 0LL << 0LL << "auuu" << 2;
        QTest::newRow("dead after answers: first unanswered check") << 0LL << 0LL << "aaau" << 4;
        QTest::newRow("dead tunnel, no counters: first unanswered check")
            << -1LL << 0LL << "auuu" << 2;
        QTest::newRow("receiving: a lost answer is no break") << 0LL << 1LL << "auaua" << 0;
        QTest::newRow("receiving, yet never answered: the limit ends it")
            << 0LL << 1LL << "auuuuu" << 5;
        QTest::newRow("answered between losses") << 0LL << 0LL << "aaaaa" << 0;
    }
    void unansweredChecks()
    {
        QFETCH(qint64, packets);
        QFETCH(qint64, step);
        QFETCH(QString, answers);
        QFETCH(int, breakAt);
        FakeServerApi api;
        FakeTunnelTraffic traffic;
        traffic.packets = packets;
        traffic.step = step;
        qint64 clockMs = 0;
        for (const QChar answer : answers)
            api.ipQueue << FakeServerApi::ipResult(answer == QLatin1Char('a') ? 0 : 2,
                                                   answer == QLatin1Char('a'));
        api.ip = FakeServerApi::protectedIp();
        ConnectionKeeper::Timing timing;
        timing.periodMs = PERIOD_MS;
        ConnectionKeeper keeper(api, timing, &traffic, [&] { return clockMs; });
        QSignalSpy breaks(&keeper, &ConnectionKeeper::breakDetected);
        // The clock moves as the product's would: a period between checks, the bound for an
        // unanswered one (told by the queue's head before it is taken).
        // An answer's own packets arrive on the tunnel during its check.
        api.onReceiveIp = [&] {
            const bool unanswered = !api.ipQueue.isEmpty() && api.ipQueue.first().code == 2;
            clockMs += ConnectionKeeper::CHECK_PERIOD_MS;
            if (unanswered)
                clockMs += ConnectionKeeper::CHECK_BOUND_MS;
            else if (traffic.packets >= 0)
                traffic.packets += 5;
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
