#include "install_layout.h"
#include "logger.h"
#include "os/detached_start.h"
#include "os/helper/helper_update_installer.h"
#include "os/linux/syslog_event_log.h"
#include "program_launch_checker.h"
#include "update_hand_over.h"

#include "log_categories.h"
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

/// Pause between two questions to the helper about the install.
constexpr unsigned long installPauseMs = 500;
/// How long an install may take (apt-get may fetch new dependencies).
constexpr int defaultInstallLimitMs = 30 * 60 * 1000;
/// How long the helper may stay out of reach: the upgrade replaces it and the bus starts the new
/// one at the next question.
constexpr int defaultHelperGraceMs = 60000;

int limitMs(const char* name, int fallback)
{
    bool isSet = false;
    const int limit = qEnvironmentVariableIntValue(name, &isSet);
    return isSet && limit >= 0 ? limit : fallback;
}

int waitLimitMs()
{
    return limitMs("KORVANE_RELAY_WAIT_LIMIT_MS", defaultWaitLimitMs);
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

/// Asks the helper until the install has ended (or none is on record); a helper out of reach
/// for longer than its grace counts as a failed install.
korvane::os::InstallState waitUntilInstallHasEnded()
{
    using Phase = korvane::os::InstallState::Phase;
    korvane::os::HelperUpdateInstaller helper;
    QElapsedTimer waited;
    waited.start();
    QElapsedTimer outOfReach;
    const int installLimitMs = limitMs("KORVANE_RELAY_INSTALL_LIMIT_MS", defaultInstallLimitMs);
    const int graceMs = limitMs("KORVANE_RELAY_HELPER_GRACE_MS", defaultHelperGraceMs);
    for (;;) {
        korvane::os::InstallState state = helper.state();
        if (state.phase != Phase::Unknown)
            outOfReach.invalidate();
        else if (!outOfReach.isValid())
            outOfReach.start();
        if (state.phase == Phase::Installed || state.phase == Phase::Failed ||
            state.phase == Phase::None)
            return state;
        if (state.phase == Phase::Unknown && outOfReach.elapsed() >= graceMs)
            return {Phase::Failed, QString(),
                    QStringLiteral("The helper could not be asked how the install went: %1")
                        .arg(state.reason)};
        if (waited.elapsed() >= installLimitMs)
            return {
                Phase::Failed, state.version,
                QStringLiteral("The install did not end within %1 s").arg(installLimitMs / 1000)};
        QThread::msleep(installPauseMs);
    }
}

} // namespace

int main()
{
    installLog();
    const QString programFolder = korvane::InstallLayout::programDirectory(programDirectory());
    const QString program = QDir(programFolder).absoluteFilePath(mainProgramFileName);

    if (!waitUntilMainProgramHasGone()) {
        qCWarning(korvane::lcUpdate).noquote()
            << "Install relay: the program did not end in time; nothing is started";
        return 0;
    }

    const korvane::os::InstallState state = waitUntilInstallHasEnded();
    using Phase = korvane::os::InstallState::Phase;
    if (state.phase == Phase::Installed) {
        qCInfo(korvane::lcUpdate).noquote()
            << QStringLiteral("Install relay: version %1 is installed").arg(state.version);
    } else if (state.phase == Phase::Failed) {
        // The program as it was comes back and tells the user why.
        qCWarning(korvane::lcUpdate).noquote()
            << "Install relay: the update was not installed:" << state.reason;
        korvane::UpdateHandOver::recordInstallFailure(
            korvane::InstallLayout::updateDirectory(programDirectory()), state.reason);
    } else {
        qCInfo(korvane::lcUpdate).noquote() << "Install relay: no install on record";
    }

    // Only the program's own file, never a downloaded one; as this user, on this display (the
    // environment is the program's).
    qCInfo(korvane::lcUpdate).noquote()
        << QStringLiteral("Install relay: starting %1").arg(program);
    const korvane::os::DetachedStart start = korvane::os::startDetached(program, {}, programFolder);
    if (!start.started)
        qCWarning(korvane::lcUpdate).noquote()
            << "Install relay: the program could not be started:" << start.reason;
    return 0;
}
