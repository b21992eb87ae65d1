/*
 * Runs the current QTest function a second time as an unprivileged user, in a child process of
 * this root test executable. runCurrentTestAs prepares what the user needs (a readable copy of the
 * lab description and a screenshot folder it owns), starts a root-errand server, then launches
 * this same executable as the user with the current function as its argument. It keeps the event
 * loop running until the child ends, copies its screenshots into the build's folder and judges it
 * by exit code and QTest output.
 */
#include "user_inner_run.h"

#include "os/platform_facilities.h"
#include "support/lab_fixture.h"
#include "support/netns_fixture.h"
#include "support/root_errands.h"
#include "support/tied_process.h"
#include "windows_platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <cstdio>
#include <unistd.h>

namespace korvane::test {

namespace {

const QString LAB_ENV = QStringLiteral("KORVANE_LAB_ENV");
const QString EXTRA_CA = QStringLiteral("KORVANE_EXTRA_CA");
const QString SCREENSHOT_DIR = QStringLiteral("KORVANE_SCREENSHOT_DIR");

/// The lab's description where the user may read it (the lab's folder is root's alone), naming
/// the user's copy of the certificate authority; empty on failure.
QString shareLabEnv(const HelperSession& session, const QString& uid)
{
    // The original file is named by KORVANE_LAB_ENV in this process's environment; if it cannot be
    // opened the result is empty.
    QFile from(qEnvironmentVariable(qPrintable(LAB_ENV)));
    if (!from.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    const QString userCa = session.userEnvironment().value(EXTRA_CA);
    QByteArray text;
    while (!from.atEnd()) {
        // Each line starting with KORVANE_EXTRA_CA= is replaced by one naming the session's copy
        // for the user; every other line is kept unchanged.
        const QByteArray line = from.readLine();
        text += line.startsWith(EXTRA_CA.toLatin1() + '=')
                    ? EXTRA_CA.toLatin1() + '=' + QFile::encodeName(userCa) + '\n'
                    : line;
    }
    const QString path = QDir(session.userHome()).filePath(QStringLiteral("lab.env"));
    QFile to(path);
    const bool written = to.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                         to.write(text) == text.size() && to.flush();
    // Handing the file to uid is required as well; any failed step yields an empty path, which the
    // caller reports.
    return written && HelperSession::giveTo(path, uid) ? path : QString();
}

/// A folder of the user's for its screenshots; empty on failure.
QString screenshotFolder(const HelperSession& session, const QString& uid)
{
    const QString path = QDir(session.userHome()).filePath(QStringLiteral("screenshots"));
    return QDir().mkpath(path) && HelperSession::giveTo(path, uid) ? path : QString();
}

/// Moves the user's screenshots where every test keeps its own.
void collectScreenshots(const QString& from)
{
    const QDir to(QStringLiteral(KORVANE_BINARY_DIR "/screenshots"));
    to.mkpath(QStringLiteral("."));
    for (const QString& name : QDir(from).entryList({QStringLiteral("*.png")}, QDir::Files)) {
        // An earlier copy of the same name is removed first, as QFile::copy does not overwrite.
        QFile::remove(to.filePath(name));
        if (!QFile::copy(QDir(from).filePath(name), to.filePath(name)))
            qWarning("the screenshot %s was not kept", qPrintable(name));
    }
}

// The function name, plus ':' and the data tag when a row is running, e.g. "connects:wifi", the
// form QTest takes on its command line to run one function and row.
QString currentFunction()
{
    QString function = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        function += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());
    return function;
}

} // namespace

QString runCurrentTestAs(const HelperSession& session, const QString& uid, const char* testClass,
                         int timeoutMs)
{
    const QString labEnv = shareLabEnv(session, uid);
    if (labEnv.isEmpty())
        return QStringLiteral("the lab's description could not be given to the user");
    const QString screenshots = screenshotFolder(session, uid);
    if (screenshots.isEmpty())
        return QStringLiteral("no screenshot folder for the user");
    // The errand server must exist before the child starts, since its innerEnvironment goes into
    // the child's environment.
    RootErrandServer errands(LabEnv::current());
    if (!errands.isValid())
        return QStringLiteral("no channel for the root errands");
    TiedProcess inner(SIGKILL);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Later inserts win: the user's variables override the system's, and the errand, lab and
    // screenshot values override both.
    env.insert(session.userEnvironment());
    env.insert(errands.innerEnvironment());
    env.insert(LAB_ENV, labEnv);
    env.insert(SCREENSHOT_DIR, screenshots);
    inner.setProcessEnvironment(env);
    // asUser gives the command prefix that switches to uid; its first element becomes the program,
    // the rest plus this executable and the function its arguments.
    QStringList arguments = HelperSession::asUser(uid);
    arguments << QCoreApplication::applicationFilePath() << currentFunction();
    inner.start(arguments.takeFirst(), arguments);
    const bool started = inner.waitForStarted(timeoutMs);
    // innerStarted is called whether or not the start succeeded, before that outcome is checked.
    errands.innerStarted();
    if (!started)
        return QStringLiteral("the inner run did not start");
    // The event loop answers the errands while the inner run goes on.
    const bool finished =
        QTest::qWaitFor([&] { return inner.state() == QProcess::NotRunning; }, timeoutMs);
    // On timeout the child is killed and given as long again to be reaped.
    if (!finished) {
        inner.kill();
        inner.waitForFinished(timeoutMs);
    }
    // Screenshots and output are collected before the verdict, so even a failed or late run leaves
    // them.
    collectScreenshots(screenshots);
    const QByteArray output = inner.readAll();
    std::fwrite(output.constData(), 1, size_t(output.size()), stderr);
    if (!finished)
        return QStringLiteral("the inner run did not end in time");
    if (inner.exitStatus() != QProcess::NormalExit || inner.exitCode() != 0)
        return QStringLiteral("the inner run failed");
    // Exit code 0 is not enough: a PASS line for a function of this class must appear too.
    if (!output.contains("PASS   : " + QByteArray(testClass) + "::"))
        return QStringLiteral("the inner run did not pass");
    return QString();
}

QString runCurrentTestAsUser(const char* testClass, int timeoutMs)
{
    // The helper cuts and routes for real: only ever inside the lab's client namespace.
    assertNotHostNetns();
    HelperSession session;
    if (!session.isValid())
        return QStringLiteral("the helper's session could not be prepared");
    if (!session.startHelper())
        return QStringLiteral("korvane-helper did not start");
    // The allowed uid's home is prepared here, before shareLabEnv and screenshotFolder write into
    // it.
    const QString user = HelperSession::allowedUid();
    if (!session.prepareUser(user))
        return QStringLiteral("the user's home could not be prepared");
    return runCurrentTestAs(session, user, testClass, timeoutMs);
}

bool runsAsUserThroughHelper()
{
    // True only when both real and effective uid are non-zero, the privilege route is the helper,
    // and WindowsPlatform reports administrator rights.
    return ::getuid() != 0 && ::geteuid() != 0 &&
           os::PrivilegeSeam::process().route() == os::PrivilegeRoute::Helper &&
           WindowsPlatform::isRunningAsAdministrator();
}

} // namespace korvane::test
