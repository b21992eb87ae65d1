#include "install_layout.h"
#include "logger.h"
#include "os/detached_start.h"
#include "os/linux/syslog_event_log.h"
#include "program_launch_checker.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QThread>
#include <memory>

namespace {

/// The word the main program's single-instance lock is named after.
const char* const mainProgramWord = "korvane";
/// The main program's file name in its folder.
const char* const mainProgramFileName = "korvane";
/// Pause between two looks at the lock, so that the wait does not occupy a core.
constexpr unsigned long checkPauseMs = 100;
/// How long the main program may take to go (it disconnects the tunnel first); after that
/// nothing is started, since the program still runs.
constexpr int defaultWaitLimitMs = 120000;

int waitLimitMs()
{
    bool isSet = false;
    const int limit = qEnvironmentVariableIntValue("KORVANE_RELAY_WAIT_LIMIT_MS", &isSet);
    return isSet && limit >= 0 ? limit : defaultWaitLimitMs;
}

// The folder of this program, whatever the current directory is.
QString programDirectory()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2);
}

// Where the system log listens when it is not at its usual place (containers, tests).
void installLog()
{
    const QString socketPath = qEnvironmentVariable("KORVANE_LOG_SOCKET");
    if (!socketPath.isEmpty())
        korvane::Logger::setEventLog(std::make_unique<korvane::os::SyslogEventLog>(socketPath));
    qInstallMessageHandler(korvane::messageHandler);
}

bool waitUntilMainProgramHasGone()
{
    QElapsedTimer waited;
    waited.start();
    const int limitMs = waitLimitMs();
    while (ProgramLaunchChecker::check(QString::fromLatin1(mainProgramWord))) {
        if (waited.elapsed() >= limitMs)
            return false;
        QThread::msleep(checkPauseMs);
    }
    return true;
}

} // namespace

int main()
{
    installLog();
    const QString programFolder = korvane::InstallLayout::programDirectory(programDirectory());
    const QString program = QDir(programFolder).absoluteFilePath(mainProgramFileName);

    if (!waitUntilMainProgramHasGone()) {
        qWarning().noquote()
            << "Install relay: the program did not end in time; nothing is started";
        return 0;
    }

    // Only the program's own file, never a downloaded one; as this user, on this display (the
    // environment is the program's).
    qInfo().noquote() << QStringLiteral("Install relay: starting %1").arg(program);
    const korvane::os::DetachedStart start = korvane::os::startDetached(program, {}, programFolder);
    if (!start.started)
        qWarning().noquote() << "Install relay: the program could not be started:" << start.reason;
    return 0;
}
