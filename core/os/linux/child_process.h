#pragma once

#include <QProcess>
#include <QString>

namespace korvane::os {

/// A child process that never outlives the thread that started it: the kernel sends it SIGTERM
/// when that thread ends, so a program that is killed takes its child down with it. Start it
/// from a thread that lives as long as the program (the GUI thread).
class ParentBoundProcess : public QProcess
{
public:
    ParentBoundProcess();

protected:
    void setupChildProcess() override;

private:
    qint64 parentPid;
};

/// A record of the child this program runs, kept in a file so that the next run can stop a
/// child that a killed run left behind. It names the child and its holder by pid and start time
/// and the child by its executable and arguments, so that no other process is ever taken for it.
class ChildRecord
{
public:
    /// The record at `path` (its folder is made when missing).
    explicit ChildRecord(QString path);

    /// Records `pid` as the running child of this process; false when it could not be written.
    bool write(qint64 pid) const;
    /// Removes the record when it names this process as holder.
    void clear() const;
    /// Stops the recorded child when its holder has ended and the child is still the same process
    /// (pid, start time, executable and arguments): SIGTERM, then SIGKILL after `graceMs`. The
    /// record is removed unless its holder still runs. True when a child was stopped.
    bool stopLeftover(int graceMs) const;

    const QString& path() const { return file; }

private:
    QString file;
};

} // namespace korvane::os
