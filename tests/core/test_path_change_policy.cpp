// When a live tunnel is brought up again after a sleep or a change of network, on a clock of
// the test's own.

#include "path_change_policy.h"

#include <QtTest>

using korvane::PathChangePolicy;
using korvane::os::UplinkState;
using Action = PathChangePolicy::Action;

Q_DECLARE_METATYPE(PathChangePolicy::Action)
Q_DECLARE_METATYPE(korvane::os::UplinkState)

namespace {

const UplinkState home{{QStringLiteral("eth0 198.18.1.2/24")},
                       {QStringLiteral("eth0 via 198.18.1.1")}};
const UplinkState cafe{{QStringLiteral("wlan0 198.18.5.7/24")},
                       {QStringLiteral("wlan0 via 198.18.5.1")}};
const UplinkState both{
    {QStringLiteral("eth0 198.18.1.2/24"), QStringLiteral("wlan0 198.18.5.7/24")},
    {QStringLiteral("wlan0 via 198.18.5.1")}};
const UplinkState noRoute{{QStringLiteral("wlan0 198.18.5.7/24")}, {}};

PathChangePolicy::Timing timing()
{
    PathChangePolicy::Timing t;
    t.quietMs = 300;
    t.longestDelayMs = 1500;
    t.giveUpMs = 20000;
    return t;
}

} // namespace

class TestPathChangePolicy : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void burstSettles_data();
    void burstSettles();
    void sleepHoldsAndResumeReestablishesAtOnce();
    void routeComingBackAfterNoneCounts();
    void giveUpAfterTwentySeconds();
};

void TestPathChangePolicy::defaults()
{
    const PathChangePolicy::Timing t;
    QCOMPARE(t.quietMs, 300);
    QCOMPARE(t.longestDelayMs, 1500);
    QCOMPARE(t.giveUpMs, 20000);
}

void TestPathChangePolicy::burstSettles_data()
{
    QTest::addColumn<QList<qint64>>("messages");
    QTest::addColumn<UplinkState>("after");
    QTest::addColumn<qint64>("dueAt");
    QTest::addColumn<Action>("action");

    QTest::newRow("one message, new uplink")
        << QList<qint64>{1000} << cafe << qint64(1300) << Action::Reestablish;
    // Quiet gaps shorter than 300 ms keep the burst open; the last message counts.
    QTest::newRow("burst, new uplink")
        << QList<qint64>{1000, 1100, 1250, 1400} << both << qint64(1700) << Action::Reestablish;
    // A burst that never falls quiet still settles 1500 ms after its start.
    QTest::newRow("endless burst") << QList<qint64>{1000, 1200, 1400, 1600, 1800, 2000, 2200, 2400}
                                   << cafe << qint64(2500) << Action::Reestablish;
    // The tunnel's own links and routes, or a refreshed address, leave the uplink as it was.
    QTest::newRow("own tunnel's messages")
        << QList<qint64>{1000, 1010} << home << qint64(1310) << Action::None;
    QTest::newRow("uplink lost, no route yet")
        << QList<qint64>{1000} << noRoute << qint64(1300) << Action::None;
}

void TestPathChangePolicy::burstSettles()
{
    QFETCH(QList<qint64>, messages);
    QFETCH(UplinkState, after);
    QFETCH(qint64, dueAt);
    QFETCH(Action, action);

    PathChangePolicy policy(timing());
    policy.tunnelUp(home);
    QCOMPARE(policy.checkAt(), qint64(-1));
    for (qint64 at : messages) {
        // Nothing is decided while the burst goes on.
        QCOMPARE(policy.settle(at, after), Action::None);
        policy.uplinkMessage(at);
    }
    QCOMPARE(policy.checkAt(), dueAt);
    QCOMPARE(policy.settle(dueAt - 1, after), Action::None);
    QCOMPARE(policy.settle(dueAt, after), action);
    // Once decided, the burst is over: nothing further without new messages.
    QCOMPARE(policy.checkAt(), qint64(-1));
    QCOMPARE(policy.settle(dueAt + 5000, cafe), Action::None);
}

void TestPathChangePolicy::sleepHoldsAndResumeReestablishesAtOnce()
{
    PathChangePolicy policy(timing());
    policy.tunnelUp(home);
    QCOMPARE(policy.sleeping(), Action::HoldBlock);
    // Links going down and up around the sleep are not followed: the resume mends all.
    policy.uplinkMessage(1000);
    QCOMPARE(policy.checkAt(), qint64(-1));
    // The resume needs no change of uplink: the server may have dropped the session.
    QCOMPARE(policy.resumed(), Action::Reestablish);
    policy.uplinkMessage(5000);
    QCOMPARE(policy.checkAt(), qint64(5300));
}

void TestPathChangePolicy::routeComingBackAfterNoneCounts()
{
    PathChangePolicy policy(timing());
    policy.tunnelUp(home);
    policy.uplinkMessage(0);
    QCOMPARE(policy.settle(300, noRoute), Action::None);
    // The new network's route arrives; measured from the tunnel's uplink, it changed.
    policy.uplinkMessage(2000);
    QCOMPARE(policy.settle(2300, cafe), Action::Reestablish);
    // Re-established on it: the same uplink again is no change.
    policy.tunnelUp(cafe);
    policy.uplinkMessage(3000);
    QCOMPARE(policy.settle(3300, cafe), Action::None);
}

void TestPathChangePolicy::giveUpAfterTwentySeconds()
{
    PathChangePolicy policy(timing());
    QVERIFY(!policy.mayRetry(0));
    policy.attemptBegan(10000);
    QVERIFY(policy.mayRetry(10000));
    QVERIFY(policy.mayRetry(29999));
    QVERIFY(!policy.mayRetry(30000));
    // A new re-establishment has its own 20 s.
    policy.attemptBegan(40000);
    QVERIFY(policy.mayRetry(59999));
    QVERIFY(!policy.mayRetry(60000));
}

QTEST_APPLESS_MAIN(TestPathChangePolicy)
#include "test_path_change_policy.moc"
