#include "instance_lock.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return Outcome::Acquired;
        }
        if (errno == EWOULDBLOCK)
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

} // namespace korvane
