#include "program_launch_checker.h"

#include <QDir>
#include <QProcess>
#include <QStringList>
#include <QThread>

namespace {

/// The word the main program's single-instance marker is named after.
const char* const mainProgramWord = "korvane";
/// The installer that the main program wrote into its own directory.
const char* const installerFileName = "update.exe";
/// Makes the installer run without any window.
const char* const silentSwitch = "/VERYSILENT";
/// Pause between two looks at the marker, so that the wait does not occupy a core.
constexpr unsigned long checkPauseMs = 100;

} // namespace

int main()
{
    while (ProgramLaunchChecker::check(QString::fromLatin1(mainProgramWord)))
        QThread::msleep(checkPauseMs);

    const QString workingDirectory = QDir::currentPath();
    QProcess::startDetached(QDir(workingDirectory).absoluteFilePath(installerFileName),
                            QStringList{QString::fromLatin1(silentSwitch)}, workingDirectory);
    return 0;
}
