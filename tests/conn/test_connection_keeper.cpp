#include "conn_fakes.h"
#include "connection_keeper.h"

#include <QtTest>

using korvane::ConnectionKeeper;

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
        QCOMPARE(ConnectionKeeper(api).period(), 1500);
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
