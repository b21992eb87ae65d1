#include "instance_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

/// Attempts that a signal may interrupt before the lock counts as failed.
constexpr int INTERRUPTED_ATTEMPTS = 3;

QString systemError(const QString& what, const QString& path)
{
    return QStringLiteral("%1 %2: %3")
        .arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
}

/// An exclusive lock over the whole file, whatever its length.
struct flock wholeFile()
{
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return whole;
}

} // namespace

InstanceLock::InstanceLock(const QString& path) : m_path(path) {}

InstanceLock::~InstanceLock()
{
    // Closing the descriptor releases the lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

InstanceLock::Outcome InstanceLock::tryAcquire()
{
    if (m_held)
        return Outcome::Acquired;
    if (m_fd < 0) {
        // Close-on-exec: a program this process starts must not hold the lock after it is gone.
        m_fd = ::open(QFile::encodeName(m_path).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) {
            m_error = systemError(QStringLiteral("Cannot open the lock file"), m_path);
            return Outcome::Failed;
        }
    }
    for (int attempt = 0; attempt < INTERRUPTED_ATTEMPTS; ++attempt) {
        struct flock whole = wholeFile();
        if (::fcntl(m_fd, F_OFD_SETLK, &whole) == 0) {
            m_held = true;
            return Outcome::Acquired;
        }
        if (errno == EAGAIN || errno == EACCES)
            return Outcome::HeldElsewhere;
        if (errno != EINTR)
            break;
    }
    m_error = systemError(QStringLiteral("Cannot lock"), m_path);
    return Outcome::Failed;
}

QString InstanceLock::errorString() const
{
    return m_error;
}

InstanceLock::Look InstanceLock::look(const QString& path)
{
    if (path.isEmpty())
        return {Look::Failed, QStringLiteral("No private folder for the lock file")};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return {Look::Free, QString()};
        return {Look::Failed, systemError(QStringLiteral("Cannot open the lock file"), path)};
    }
    struct flock whole = wholeFile();
    Look found;
    if (::fcntl(fd, F_OFD_GETLK, &whole) != 0)
        found = {Look::Failed, systemError(QStringLiteral("Cannot look at the lock of"), path)};
    else
        found.state = whole.l_type == F_UNLCK ? Look::Free : Look::Held;
    ::close(fd);
    return found;
}

bool InstanceLock::isPrivateFolder(const QString& path)
{
    struct stat facts = {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &facts) != 0)
        return false;
    return S_ISDIR(facts.st_mode) && facts.st_uid == ::geteuid() && (facts.st_mode & 0077) == 0;
}

QString InstanceLock::runtimeFolder()
{
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(session))
        return session;
    const QString userRun = QStringLiteral("/run/user/%1").arg(::geteuid());
    if (isPrivateFolder(userRun))
        return userRun;
    // A name that depends on the user alone, never on TMPDIR; a folder someone else made there,
    // or one others may enter, is not used.
    const QString own = QStringLiteral("/tmp/korvane-runtime-%1").arg(::geteuid());
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    return isPrivateFolder(own) ? own : QString();
}

QString InstanceLock::inRuntimeFolder(const QString& fileName)
{
    const QString folder = runtimeFolder();
    if (folder.isEmpty())
        return QString();
    QString name = fileName;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return folder + QLatin1Char('/') + name;
}

} // namespace korvane
