#pragma once

#include <QString>

namespace korvane {

/// An exclusive claim on a name for as long as this process lives: an advisory lock (flock) on a
/// file of the caller's choosing. The kernel drops the lock when the holder ends in any way,
/// SIGKILL included, so nothing a dead process left behind can be taken for a live holder, and of
/// two processes that try at the same moment exactly one wins. The file stays in place: removing
/// it would let a later process lock a fresh file while an earlier one still holds the old one.
class InstanceLock
{
public:
    /// What an attempt found.
    enum class Outcome
    {
        /// This process holds the lock now.
        Acquired,
        /// Another process holds it.
        HeldElsewhere,
        /// The file could not be opened or locked; errorString() says why.
        Failed,
    };

    /// `path` should lie in a folder only this user can write to.
    explicit InstanceLock(const QString& path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    /// Tries once, without waiting. Once acquired, the lock is held until this object goes.
    Outcome tryAcquire();
    /// The reason of the last failure.
    QString errorString() const;

private:
    QString m_path;
    int m_fd = -1;
    bool m_held = false;
    QString m_error;
};

} // namespace korvane
