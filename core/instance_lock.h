#pragma once

#include <QString>

namespace korvane {

/// An exclusive claim on a name for as long as this process lives: an advisory lock on a whole
/// file of the caller's choosing, held by the open file (an open-file-description lock, which the
/// kernel treats like flock). The kernel drops the lock when the holder ends in any way, SIGKILL
/// included, so nothing a dead process left behind can be taken for a live holder, and of two
/// processes that try at the same moment exactly one wins. Unlike flock, the lock can be looked at
/// without being taken, so a process that only asks never stands in the way of one that starts.
/// The file stays in place: removing it would let a later process lock a fresh file while an
/// earlier one still holds the old one.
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

    /// What a look found, and why it could not tell.
    struct Look
    {
        enum State
        {
            /// Nobody holds the lock (or its file was never made).
            Free,
            /// A lock object holds it: another process's, or another one of this process.
            Held,
            /// The file could not be looked at; `error` says why.
            Failed,
        };
        State state = Free;
        QString error;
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

    /// Whether the lock of `path` is held, without taking it and without making the file.
    static Look look(const QString& path);
    /// The user's private runtime folder, which depends on the user alone: `XDG_RUNTIME_DIR`,
    /// else /run/user/<uid>, else /tmp/korvane-runtime-<uid>, made when missing. Each must be a
    /// folder (not a link) of this user that no one else may enter; empty when none is.
    static QString runtimeFolder();
    /// `fileName` in runtimeFolder(); empty when there is none. A '/' in the name cannot leave
    /// the folder.
    static QString inRuntimeFolder(const QString& fileName);
    /// A folder of this user (not a link) that no one else may read, write or enter.
    static bool isPrivateFolder(const QString& path);

private:
    QString m_path;
    int m_fd = -1;
    bool m_held = false;
    QString m_error;
};

} // namespace korvane
