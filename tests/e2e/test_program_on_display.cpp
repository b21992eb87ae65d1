// The Korvane program as a user meets it: started as an unprivileged user on a virtual X display
// inside the network lab's client namespace, with korvane-helper as root on a private system bus
// and polkitd (the launcher builds both, tools/sysbus and tools/lab); signed in by typing into
// its login page, connected with its Connect button, and ended with SIGTERM. Afterwards the
// network is back and nothing of the tunnel is left.

#include "settings.h"
#include "support/helper_session.h"
#include "support/lab_fixture.h"
#include "support/lab_service.h"
#include "support/network_leftovers.h"
#include "support/program_run.h"
#include "support/xvfb_display.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <csignal>
#include <memory>

using namespace korvane::test;

namespace {

const int STEP_LIMIT_MS = 15000;
const int CONNECT_LIMIT_MS = 30000;
const int CLICK_ATTEMPTS = 5;
const int CLICK_ANSWER_MS = 2000;
const QString CONNECTED_TITLE = QStringLiteral("KORVANE (Germany) - Connected");
// Where the login page's fields and the status page's Connect button sit in the window.
const QPoint EMAIL_FIELD(180, 228);
const QPoint PASSWORD_FIELD(180, 305);
const QPoint CONNECT_BUTTON(180, 470);

QString screenshotPath(const QString& name)
{
    QDir().mkpath(QStringLiteral(KORVANE_BINARY_DIR "/screenshots"));
    return QStringLiteral(KORVANE_BINARY_DIR "/screenshots/") + name + QStringLiteral(".png");
}

/// One xdotool command on the display; true when it ended with 0.
bool xdotool(const QProcessEnvironment& env, const QStringList& arguments,
             QByteArray* output = nullptr)
{
    int code = -1;
    const QByteArray out =
        runBounded(QStringLiteral("xdotool"), arguments, env, STEP_LIMIT_MS, &code);
    if (output)
        *output = out;
    return code == 0;
}

/// A click of the first mouse button at a point of the window.
bool clickAt(const QProcessEnvironment& env, const QString& window, QPoint point)
{
    return xdotool(env, {"mousemove", "--window", window, QString::number(point.x()),
                         QString::number(point.y()), "click", "1"});
}

} // namespace

class TestProgramOnDisplay : public QObject
{
    Q_OBJECT

private slots:
    void signInConnectAndTerminate();
};

void TestProgramOnDisplay::signInConnectAndTerminate()
{
    QString reason = HelperSession::labUnavailableReason();
    if (reason.isEmpty() && !XvfbDisplay::available())
        reason = QStringLiteral("Xvfb is not installed (scripts/setup installs it)");
    if (reason.isEmpty() && QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        reason = QStringLiteral("xdotool is not installed (scripts/setup installs it)");
    if (!reason.isEmpty()) {
        if (e2eRequired())
            QFAIL(qPrintable(reason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));
        QSKIP(qPrintable(reason));
    }
    assertNotHostNetns();
    HelperSession session;
    QVERIFY(session.isValid());
    QVERIFY(session.startHelper());
    QVERIFY(latestVersionIsThisOne());
    // The user's earlier choice in the settings: OpenVPN over UDP.
    korvane::Settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    const QString user = HelperSession::allowedUid();
    QVERIFY(session.prepareUser(user));

    XvfbDisplay display;
    QVERIFY2(display.start(), qPrintable(display.lastError()));
    QVERIFY(HelperSession::giveTo(QFileInfo(display.authorityFile()).path(), user));
    const QProcessEnvironment env = display.environment();
    ProgramRun program(&display);
    QVERIFY(session.startAs(program, user));
    LogSink& log = program.log;

    QVERIFY2(log.waitFor(QStringLiteral("The login page is shown"), PROGRAM_START_LIMIT_MS),
             log.records().join('\n').constData());
    QByteArray found;
    const bool onDisplay =
        xdotool(env, {"search", "--sync", "--onlyvisible", "--name", "^KORVANE$"}, &found);
    if (!onDisplay) {
        QByteArray all;
        xdotool(env, {"search", "--name", "."}, &all);
        qWarning() << "windows:" << all << runBounded("xwininfo", {"-root", "-tree"}, env, 5000);
    }
    QVERIFY(onDisplay);
    const QString window = QString::fromLatin1(found).split('\n').value(0).trimmed();
    QVERIFY2(!window.isEmpty(), "the window is not on the display");
    QVERIFY(xdotool(env, {"windowfocus", "--sync", window}));
    QVERIFY2(display.saveScreenshot(screenshotPath(QStringLiteral("program_login"))),
             qPrintable(display.lastError()));

    QVERIFY(clickAt(env, window, EMAIL_FIELD));
    QVERIFY(xdotool(env, {"type", "--delay", "10", StandInService::DEMO_EMAIL}));
    QVERIFY(clickAt(env, window, PASSWORD_FIELD));
    QVERIFY(xdotool(env, {"type", "--delay", "10", StandInService::DEMO_PASSWORD}));
    QVERIFY(xdotool(env, {"key", "Return"}));
    // The status page's first showing titles the window with the disconnected state.
    QByteArray title;
    QTRY_VERIFY_WITH_TIMEOUT(xdotool(env, {"getwindowname", window}, &title) &&
                                 title.trimmed().endsWith("- Disconnected"),
                             STEP_LIMIT_MS);

    QVERIFY2(display.saveScreenshot(screenshotPath(QStringLiteral("program_status"))),
             qPrintable(display.lastError()));
    // The page takes clicks once the sign-in's last steps are done; a click before that is
    // ignored, as it is for a user, and given again.
    bool connecting = false;
    for (int attempt = 0; attempt < CLICK_ATTEMPTS && !connecting; ++attempt) {
        QVERIFY(clickAt(env, window, CONNECT_BUTTON));
        connecting = QTest::qWaitFor(
            [&] {
                return xdotool(env, {"getwindowname", window}, &title) &&
                       !title.trimmed().endsWith("- Disconnected");
            },
            CLICK_ANSWER_MS);
    }
    QVERIFY2(connecting, "the Connect button did not start a connection");
    QTRY_VERIFY_WITH_TIMEOUT(xdotool(env, {"getwindowname", window}, &title) &&
                                 QString::fromUtf8(title.trimmed()) == CONNECTED_TITLE,
                             CONNECT_LIMIT_MS);
    const QString connected = screenshotPath(QStringLiteral("program_connected"));
    QVERIFY2(display.saveScreenshot(connected), qPrintable(display.lastError()));
    QVERIFY(fetchPublicIp(LabEnv::current()).isProtected);

    QVERIFY(program.terminate());
    QTRY_VERIFY2_WITH_TIMEOUT(networkLeftovers().isEmpty(),
                              qPrintable(networkLeftovers().join(QLatin1Char('\n'))), 3000);
    const PublicIp after = fetchPublicIp(LabEnv::current());
    QVERIFY2(after.answered, qPrintable(after.error));
    QVERIFY(!after.isProtected);
}

QTEST_GUILESS_MAIN(TestProgramOnDisplay)
#include "test_program_on_display.moc"
