#include "program_launch_checker.h"

#include <QDebug>
#include <QFile>
#include <QObject>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A process may make the marker between this one's look for it and its own attempt to make it,
// when the semaphore did not keep them apart (Qt drops a system semaphore when the process that
// made it exits): the marker's exclusive creation decides, and the loser looks again.
constexpr int markerAttempts = 3;

/// Where the marker's key file lives when the user has no private runtime folder (root started
/// without a session, for instance). Never the temporary folder the environment names.
constexpr char markerFallbackFolder[] = "/tmp";

} // namespace

QMap<QString, std::shared_ptr<ProgramLaunchChecker::ProcessData>>
    ProgramLaunchChecker::processesDataMap_;

ProgramLaunchChecker::ProcessData::ProcessData(const QString& guidedName)
    : semaphore(guidedName + QStringLiteral("_semaphore"), 1, QSystemSemaphore::Open),
      markerKeyFile(markerKeyFileOf(guidedName))
{
    renewMarker();
}

void ProgramLaunchChecker::ProcessData::renewMarker()
{
    sharedMemory = std::make_unique<QSharedMemory>();
    sharedMemory->setNativeKey(markerKeyFile);
}

bool ProgramLaunchChecker::check(const QString& name)
{
    const QString guidedName = generateGuidedName(name);
    return check(std::make_shared<ProcessData>(guidedName), guidedName);
}

bool ProgramLaunchChecker::attach(const QString& name)
{
    const QString guidedName = generateGuidedName(name);
    std::shared_ptr<ProcessData>& processData = processesDataMap_[guidedName];
    if (!processData)
        processData = std::make_shared<ProcessData>(guidedName);
    return check(processData, guidedName);
}

bool ProgramLaunchChecker::checkDlg(const QString& name, const QString& title,
                                    const ShowWarning& showWarning)
{
    if (!attach(name))
        return false;
    showWarning(QObject::tr("%1").arg(title),
                QObject::tr("label.program_is_already_running").arg(title));
    return true;
}

bool ProgramLaunchChecker::checkProgrammTurnedDown(const QString& name, const QString& title,
                                                   const AskQuestion& askQuestion)
{
    while (check(name)) {
        if (!askQuestion(
                QObject::tr("warning.program_is_already_running_want_to_continue").arg(title)))
            return false;
    }
    return true;
}

QString ProgramLaunchChecker::generateGuidedName(const QString& name)
{
    return name + QStringLiteral("_{78d9bb23-be85-49bd-b91e-53cd52348945}");
}

bool ProgramLaunchChecker::check(const std::shared_ptr<ProcessData>& processData,
                                 const QString& guidedName)
{
    processData->semaphore.acquire();
    bool running = false;
    for (int attempt = 0; attempt < markerAttempts; ++attempt) {
        if (attachLiveMarker(*processData->sharedMemory, guidedName)) {
            running = true;
            break;
        }
        if (processData->sharedMemory->create(1, QSharedMemory::ReadWrite) ||
            processData->sharedMemory->error() != QSharedMemory::AlreadyExists)
            break;
        processData->renewMarker();
    }
    processData->semaphore.release();
    return running;
}

// A marker outlives a process that was killed (a System V segment stays until it is removed).
// Detaching releases a marker that no other process is attached to, so only a marker that is
// still there afterwards belongs to a running program.
bool ProgramLaunchChecker::attachLiveMarker(QSharedMemory& marker, const QString& guidedName)
{
    if (!marker.attach(QSharedMemory::ReadWrite))
        return false;
    marker.detach();
    if (marker.attach(QSharedMemory::ReadWrite))
        return true;
    qInfo() << "No process held the marker of" << guidedName << "any more; it was released";
    return false;
}

QString ProgramLaunchChecker::sharedMemoryName(const QString& name)
{
    return name + QStringLiteral("shared_memory");
}

// The user's runtime folder (the session's, else the system's one for the user) when it is private
// to the user, else the system's temporary folder; the user id in the name keeps users apart.
QString ProgramLaunchChecker::markerKeyFileOf(const QString& guidedName)
{
    const uid_t uid = ::getuid();
    const QByteArray candidates[] = {qgetenv("XDG_RUNTIME_DIR"),
                                     QByteArrayLiteral("/run/user/") + QByteArray::number(uid)};
    QString folder = QString::fromLatin1(markerFallbackFolder);
    for (const QByteArray& candidate : candidates) {
        struct stat st;
        if (candidate.startsWith('/') && ::stat(candidate.constData(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
            folder = QFile::decodeName(candidate);
            break;
        }
    }
    QString name = sharedMemoryName(sharedMemoryName(guidedName));
    for (QChar& c : name) {
        if (!c.isLetterOrNumber() && !QStringLiteral("_-.{}").contains(c))
            c = QLatin1Char('_');
    }
    return QStringLiteral("%1/qipc_%2_%3").arg(folder, name, QString::number(uid));
}
