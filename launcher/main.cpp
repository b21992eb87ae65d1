#include "install_layout.h"
#include "logger.h"
#include "os/detached_start.h"
#include "os/linux/osslsigncode_signature.h"
#include "os/linux/syslog_event_log.h"
#include "program_launch_checker.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>
#include <memory>

namespace {

/// The word the main program's single-instance lock is named after.
const char* const mainProgramWord = "korvane";
/// The installer that the main program wrote into the update folder.
const char* const installerFileName = "update.exe";
/// Makes the installer run without any window.
const char* const silentSwitch = "/VERYSILENT";
/// Pause between two looks at the lock, so that the wait does not occupy a core.
constexpr unsigned long checkPauseMs = 100;
/// How long the main program may take to go (it disconnects the tunnel first); after that
/// nothing is run, since the installer would replace the files of a running program.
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

// An installer that is not run is of no use to a later update, which downloads its own.
void discard(const QString& installer)
{
    if (QFile::exists(installer) && !QFile::remove(installer))
        qWarning().noquote()
            << "Install relay: the installer that was not run could not be removed:" << installer;
}

} // namespace

int main()
{
    installLog();
    const QString directory = korvane::InstallLayout::updateDirectory(programDirectory());
    const QString installer = QDir(directory).absoluteFilePath(installerFileName);

    if (!waitUntilMainProgramHasGone()) {
        qWarning().noquote() << "Install relay: the program did not end in time; nothing is run";
        return 0;
    }

    // The file may have changed since the program checked it.
    const korvane::os::SignatureCheck check =
        korvane::os::OsslsigncodeSignature(korvane::os::SignaturePin::fromEnvironment())
            .verify(installer);
    if (!check.valid) {
        qWarning().noquote() << "Install relay: the update is not run:" << check.reason;
        discard(installer);
        return 0;
    }

    // Written as a download, without the right to run; the signature has vouched for it.
    QFile::setPermissions(installer, QFile::permissions(installer) | QFile::ExeOwner);
    qInfo().noquote() << QStringLiteral("Install relay: starting %1 %2 in %3")
                             .arg(installer, QString::fromLatin1(silentSwitch), directory);
    const korvane::os::DetachedStart start = korvane::os::startDetached(
        installer, QStringList{QString::fromLatin1(silentSwitch)}, directory);
    if (!start.started) {
        qWarning().noquote() << "Install relay: the update could not be started:" << start.reason;
        discard(installer);
    }
    return 0;
}
