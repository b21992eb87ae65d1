// A second start of the Korvane program while another instance runs: its "already running" box
// waits on a real X display for a user, and a quit signal ends it at once, as OK does, with exit
// status 0. The running instance is a stand-in that holds the program's single-instance marker.

#include "support/instance_holder_process.h"
#include "support/log_sink.h"
#include "support/netns_fixture.h"
#include "support/program_run.h"
#include "support/temporary_user_dirs.h"
#include "support/xvfb_display.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace korvane::test;

namespace {

const int STEP_LIMIT_MS = 15000;
/// "At once": a quit that waits for anything but the event loop's next turn is a fault.
const int END_LIMIT_MS = 10000;

QString skipReason()
{
    if (!XvfbDisplay::available())
        return QStringLiteral("Xvfb is not installed (scripts/setup installs it)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return QStringLiteral("xdotool is not installed (scripts/setup installs it)");
    return QString();
}

} // namespace

class TestSecondStart : public QObject
{
    Q_OBJECT

private slots:
    void alreadyRunningBoxEnds_data();
    void alreadyRunningBoxEnds();
};

void TestSecondStart::alreadyRunningBoxEnds_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("OK pressed") << 0;
}

void TestSecondStart::alreadyRunningBoxEnds()
{
    QFETCH(int, signal);
    const QString reason = skipReason();
    if (!reason.isEmpty()) {
        if (e2eRequired())
            QFAIL(qPrintable(reason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));
        QSKIP(qPrintable(reason));
    }
    PrivateIpcFolder ipc;
    QVERIFY(ipc.isValid());
    InstanceHolderProcess first(QStringLiteral("korvane"));
    QCOMPARE(first.startAndTake(), QStringLiteral("holder"));

    TemporaryUserDirs dirs;
    XvfbDisplay display;
    LogSink log;
    QVERIFY(dirs.isValid() && log.isValid());
    QVERIFY2(display.start(), qPrintable(display.lastError()));
    QProcessEnvironment env = display.environment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dirs.configHome());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dirs.dataHome());
    env.insert(QStringLiteral("KORVANE_LOG_SOCKET"), log.path());

    QProcess second;
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(programPath(), QStringList());
    QVERIFY(second.waitForStarted(STEP_LIMIT_MS));
    auto killer = qScopeGuard([&second] {
        if (second.state() != QProcess::NotRunning) {
            second.kill();
            second.waitForFinished(STEP_LIMIT_MS);
        }
    });

    int code = -1;
    const QByteArray found = runBounded(
        QStringLiteral("xdotool"), {"search", "--sync", "--onlyvisible", "--name", "^KORVANE$"},
        env, STEP_LIMIT_MS, &code);
    QCOMPARE(code, 0);
    const QString box = QString::fromLatin1(found).split('\n').value(0).trimmed();
    QVERIFY2(!box.isEmpty(), "the box is not on the display");
    QVERIFY(log.waitFor(QStringLiteral("Korvane runs already"), 0));
    // It waits for its answer; nothing ends it by itself.
    QCOMPARE(second.state(), QProcess::Running);

    if (signal != 0) {
        QCOMPARE(::kill(pid_t(second.processId()), signal), 0);
    } else {
        // On the keyboard, with the box focused: a key sent to the box's window finds no window
        // at its release once the press has closed the box.
        runBounded(QStringLiteral("xdotool"), {"windowfocus", "--sync", box}, env, STEP_LIMIT_MS);
        runBounded(QStringLiteral("xdotool"), {"key", "Return"}, env, STEP_LIMIT_MS, &code);
        QCOMPARE(code, 0);
    }
    QVERIFY(second.waitForFinished(END_LIMIT_MS));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // It ended before the core existed: the start's own log line never came.
    QVERIFY(!log.waitFor(QStringLiteral("Korvane is started"), 0));
    QVERIFY(first.quit());
}

QTEST_GUILESS_MAIN(TestSecondStart)
#include "test_second_start.moc"
