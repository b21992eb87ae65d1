#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

/// Drives the test helper (tests/proc/instance_holder) that takes the single-instance marker of a
/// name in a process of its own.
class InstanceHolderProcess
{
public:
    explicit InstanceHolderProcess(const QString& name);
    ~InstanceHolderProcess();

    /// Runs the helper with TMPDIR pointing at `folder` in place of this process's own.
    void setTemporaryFolder(const QString& folder);
    /// Starts the helper and waits until it is about to take the marker.
    bool start();
    /// Lets it take the marker now.
    void go();
    /// Its answer after go(): "holder" or "running"; empty when none came in time.
    QString result();
    /// Starts it, lets it take the marker and returns its answer.
    QString startAndTake();
    /// Lets a holder end normally, letting go of the marker; true when it ended.
    bool quit();
    /// Kills it with SIGKILL, as a crash would, and waits until it has gone.
    bool crash();

private:
    QString readLine();

    QString m_name;
    QProcess m_process;
};

/// A temporary folder of this test run for the key files from which the System V keys of the
/// marker and its semaphore derive, so that runs in parallel never share a marker.
class PrivateIpcFolder
{
public:
    /// Makes the folder (private to the user) and points TMPDIR and XDG_RUNTIME_DIR (this
    /// process's and its children's) at it.
    PrivateIpcFolder();
    bool isValid() const { return m_valid; }

private:
    QTemporaryDir m_folder;
    bool m_valid = false;
};

/// Qt removes a system semaphore only in the process that made it: this removes those that killed
/// processes left behind for `name`, once no process uses the name any more.
void removeSemaphoresLeftByKilledProcesses(const QString& name);
