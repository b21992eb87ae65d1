// The caller gate's bounds that need no bus: how a call's size is counted, and the refusal log's
// once-per-caller-and-reason rule on an injected clock.

#include "caller_gate.h"
#include "refusal_log.h"
#include "support/log_capture.h"

#include <QDBusMessage>
#include <QtTest>

using korvane::helper::RefusalLog;
using Reason = korvane::helper::RefusalLog::Reason;

class TestCallerGate : public QObject
{
    Q_OBJECT

private slots:
    void callSizeCountsEveryText_data();
    void callSizeCountsEveryText();
    void refusalsAreLoggedOncePerCallerAndReason();
};

void TestCallerGate::callSizeCountsEveryText_data()
{
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<qint64>("atLeast");
    QTest::addColumn<qint64>("atMost");

    QTest::newRow("no arguments") << QVariantList() << qint64(0) << qint64(0);
    QTest::newRow("a configuration")
        << QVariantList{QString(60000, QLatin1Char('x'))} << qint64(60000) << qint64(60001);
    QStringList texts;
    for (int i = 0; i < 5000; ++i)
        texts << QString(20, QLatin1Char('a'));
    QTest::newRow("texts in a list")
        << QVariantList{QStringLiteral("kvh0"), texts} << qint64(100000) << qint64(110010);
}

void TestCallerGate::callSizeCountsEveryText()
{
    QFETCH(QVariantList, arguments);
    QFETCH(qint64, atLeast);
    QFETCH(qint64, atMost);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("com.korvane.Helper1"), QStringLiteral("/com/korvane/Helper1"),
        QStringLiteral("com.korvane.Helper1.Tunnel"), QStringLiteral("StartOpenVpn"));
    call.setArguments(arguments);
    constexpr qint64 unbounded = qint64(1) << 40;
    const qint64 size = korvane::helper::callSize(call, unbounded);
    QVERIFY2(size >= atLeast && size <= atMost, qPrintable(QString::number(size)));
    // Counted up to a little past a lower bound, the call is still over it.
    if (atLeast > 1000)
        QVERIFY(korvane::helper::callSize(call, 1000) > 1000);
}

void TestCallerGate::refusalsAreLoggedOncePerCallerAndReason()
{
    qint64 now = 0;
    RefusalLog log([&now] { return now; });
    korvane::test::LogCapture capture;
    QVERIFY(log.note(QStringLiteral("uid 1001"), Reason::NotAuthorized, QStringLiteral("no")));
    for (int i = 0; i < 1000; ++i)
        QVERIFY(!log.note(QStringLiteral("uid 1001"), Reason::NotAuthorized, QStringLiteral("no")));
    // Another reason, another caller: each once.
    QVERIFY(log.note(QStringLiteral("uid 1001"), Reason::TooLarge, QStringLiteral("large")));
    QVERIFY(log.note(QStringLiteral("uid 1002"), Reason::NotAuthorized, QStringLiteral("no")));
    QCOMPARE(capture.count(QtWarningMsg, QStringLiteral("Refused a call of uid 1001")), 2);
    QCOMPARE(capture.count(QtWarningMsg, QStringLiteral("Refused a call of uid 1002")), 1);

    // After the quiet hour, one more line that counts what was left out.
    now += RefusalLog::repeatMs;
    QVERIFY(log.note(QStringLiteral("uid 1001"), Reason::NotAuthorized,
                     QStringLiteral("no\nforged line\x1b[2J")));
    QCOMPARE(capture.count(QStringLiteral("1000 more refused")), 1);
    // A detail is one printable line in the log, whatever the caller put in it.
    QCOMPARE(capture.count(QStringLiteral("forged line")), 1);
    QCOMPARE(capture.count(QStringLiteral("\n")), 0);
    QCOMPARE(capture.count(QStringLiteral("\x1b")), 0);
    for (const auto& line : capture.lines())
        QCOMPARE(line.category, QStringLiteral("korvane.helper"));
}

QTEST_GUILESS_MAIN(TestCallerGate)
#include "test_caller_gate.moc"
