// A real X display for whole-program tests: Xvfb comes up on a free display, a Qt program shows
// a window on it, xdotool types into it, and the display is gone afterwards on every way out.

#include "support/xvfb_display.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane::test;

namespace {

const int STEP_LIMIT_MS = 15000;
const char HOLDER_VARIABLE[] = "KORVANE_TEST_XVFB_HOLDER";

/// The server's socket, there while it runs.
QString serverSocket(const QString& display)
{
    return QStringLiteral("/tmp/.X11-unix/X%1").arg(display.mid(1));
}

/// The inode of `path`; 0 when there is none.
ino_t inodeOf(const QString& path)
{
    struct stat st = {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

bool waitUntilGone(const QString& path)
{
    QDeadlineTimer deadline(STEP_LIMIT_MS);
    while (QFile::exists(path)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

} // namespace

class TestXvfbDisplay : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        if (!XvfbDisplay::available() || QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("needs Xvfb and xdotool (scripts/setup installs them)");
    }

    void typesIntoAWindowOnTheDisplay()
    {
        XvfbDisplay display;
        QVERIFY2(display.start(), qPrintable(display.lastError()));
        const QString socket = serverSocket(display.display());
        QVERIFY(QFile::exists(socket));

        const QString title = QStringLiteral("korvane-xvfb-%1").arg(::getpid());
        QDir().mkpath(KORVANE_BINARY_DIR "/screenshots");
        const QString picture = KORVANE_BINARY_DIR "/screenshots/xvfb_line_edit.png";
        QFile::remove(picture);
        QProcess window;
        window.setProcessEnvironment(display.environment());
        window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        window.start(KORVANE_LINE_EDIT_WINDOW, {title, picture});
        QVERIFY(window.waitForStarted(STEP_LIMIT_MS));

        const QProcessEnvironment env = display.environment();
        const QByteArray found =
            runBounded("xdotool", {"search", "--sync", "--name", title}, env, STEP_LIMIT_MS);
        const QString id = QString::fromLatin1(found).split('\n').value(0).trimmed();
        QVERIFY2(!id.isEmpty(), "the window did not appear on the display");
        int code = -1;
        runBounded("xdotool", {"windowfocus", "--sync", id}, env, STEP_LIMIT_MS, &code);
        QCOMPARE(code, 0);
        runBounded("xdotool", {"type", "--delay", "5", "Hello, Korvane 1.2"}, env, STEP_LIMIT_MS,
                   &code);
        QCOMPARE(code, 0);
        // The whole screen as a user would see it: the window with the typed text.
        const QString screen = KORVANE_BINARY_DIR "/screenshots/xvfb_screen.png";
        QVERIFY2(display.saveScreenshot(screen), qPrintable(display.lastError()));
        const QImage shot(screen);
        QCOMPARE(shot.size(), QSize(1024, 768));
        // Without a window manager the window sits at the top left, light on the black root.
        QVERIFY(shot.pixelColor(5, 5).lightness() > 200);
        QCOMPARE(shot.pixelColor(shot.width() - 5, shot.height() - 5), QColor(Qt::black));
        runBounded("xdotool", {"key", "Return"}, env, STEP_LIMIT_MS, &code);
        QCOMPARE(code, 0);

        QVERIFY(window.waitForFinished(STEP_LIMIT_MS));
        QCOMPARE(window.exitCode(), 0);
        QCOMPARE(window.readAllStandardOutput(), QByteArray("Hello, Korvane 1.2\n"));
        QVERIFY(QFile::exists(picture));

        display.stop();
        QVERIFY(waitUntilGone(socket));
    }

    void anotherNamespacesDisplayLeavesThisOnesSocket()
    {
        if (::geteuid() != 0)
            QSKIP("needs root for a network namespace of its own");
        XvfbDisplay display;
        QVERIFY2(display.start(), qPrintable(display.lastError()));
        const QString socket = serverSocket(display.display());
        const ino_t before = inodeOf(socket);
        QVERIFY(before != 0);
        // A display of a test inside a lab namespace, as the whole-program tests have: the
        // socket files in /tmp/.X11-unix are shared, the abstract sockets are not.
        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(HOLDER_VARIABLE, QStringLiteral("1"));
        holder.setProcessEnvironment(env);
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holder.start(QStringLiteral("unshare"),
                     {QStringLiteral("--net"), QCoreApplication::applicationFilePath()});
        QVERIFY(holder.waitForReadyRead(STEP_LIMIT_MS));
        const QString other = QString::fromLatin1(holder.readLine()).trimmed();
        QVERIFY2(other.startsWith(':') && other != display.display(), qPrintable(other));
        QCOMPARE(inodeOf(socket), before);
        holder.closeWriteChannel(); // the holder ends its display and itself
        QVERIFY(holder.waitForFinished(STEP_LIMIT_MS));
        QVERIFY(waitUntilGone(serverSocket(other)));
        QCOMPARE(inodeOf(socket), before);
    }

    void displayEndsWithAKilledTest()
    {
        // A child holds a display and is killed outright; the server must not outlive it.
        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(HOLDER_VARIABLE, QStringLiteral("1"));
        holder.setProcessEnvironment(env);
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holder.start(QCoreApplication::applicationFilePath(), QStringList());
        QVERIFY(holder.waitForReadyRead(STEP_LIMIT_MS));
        const QString display = QString::fromLatin1(holder.readLine()).trimmed();
        QVERIFY2(display.startsWith(':'), qPrintable(display));
        QVERIFY(QFile::exists(serverSocket(display)));
        ::kill(pid_t(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(STEP_LIMIT_MS));
        QVERIFY(waitUntilGone(serverSocket(display)));
    }
};

// Holder mode: start a display, report it, and wait to be killed.
int holdDisplay()
{
    XvfbDisplay display;
    if (!display.start())
        return 1;
    std::printf("%s\n", qPrintable(display.display()));
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet(HOLDER_VARIABLE))
        return holdDisplay();
    QCoreApplication app(argc, argv);
    TestXvfbDisplay test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_xvfb_display.moc"
