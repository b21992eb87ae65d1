#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

/// Drives the test helper (tests/core/instance_holder) that takes the single-instance lock of a
/// name in a process of its own.
class InstanceHolderProcess
{
public:
    explicit InstanceHolderProcess(const QString& name);
    ~InstanceHolderProcess();

    /// Runs the helper with TMPDIR pointing at `folder` in place of this process's own; without
    /// the session's runtime folder too when `withoutSessionFolder` (XDG_RUNTIME_DIR unset).
    void setTemporaryFolder(const QString& folder, bool withoutSessionFolder = false);
    /// Starts the helper and waits until it is about to take the lock.
    bool start();
    /// Lets it take the lock now.
    void go();
    /// Its answer after go(): "holder" or "running"; empty when none came in time.
    QString result();
    /// Starts it, lets it take the marker and returns its answer.
    QString startAndTake();
    /// Lets a holder end normally, letting go of the lock; true when it ended.
    bool quit();
    /// Kills it with SIGKILL, as a crash would, and waits until it has gone.
    bool crash();

private:
    QString readLine();

    QString m_name;
    QProcess m_process;
};

/// A runtime folder of this test run for the single-instance lock files, so that runs in parallel
/// never share a lock.
class PrivateIpcFolder
{
public:
    /// Makes the folder (private to the user) and points XDG_RUNTIME_DIR (this process's and its
    /// children's) at it.
    PrivateIpcFolder();
    bool isValid() const { return m_valid; }

private:
    QTemporaryDir m_folder;
    bool m_valid = false;
};
