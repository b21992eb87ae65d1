/*
 * Identifies a process by reading its /proc entries: pid, start time, executable and argument
 * bytes. This lets a later run tell a leftover child from an unrelated process that reused the
 * pid. ParentBoundProcess asks the kernel to send SIGTERM to the child when its parent goes away.
 * ChildRecord keeps the child's identity and that of its holder (this process) in a small JSON
 * file. The next run calls stopLeftover, which acts only once the holder is gone. It then removes
 * the record and signals the child only if every recorded detail still matches.
 */
#include "os/linux/child_process.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

#include "log_categories.h"
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace korvane::os {

namespace {

// Pause between identity checks in waitUntilGone; a 1000 ms grace gives about 50 checks.
const int STOP_POLL_MS = 20;

/// What tells one process from any other that may later get its pid.
struct Identity
{
    // Stays false for pid 0 or below, an unreadable stat file, or a zombie or dead state, so a
    // zombie counts as already gone.
    bool exists = false;
    // Kept as the raw text of stat field 22 and compared only as text.
    QString start;
    QString exe;
    QByteArray cmdline;
};

// Gives an empty array when the file cannot be opened, for example once the process has ended.
QByteArray readProc(qint64 pid, const char* name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Identity identityOf(qint64 pid)
{
    Identity id;
    if (pid <= 0)
        return id;
    // A line looks like "1234 (my prog) S 1 ...", and the name may also contain ')', which is why
    // the last one is searched for.
    const QByteArray stat = readProc(pid, "stat");
    // The name in parentheses may hold spaces; the fields after its closing one do not.
    const int nameEnd = stat.lastIndexOf(')');
    if (nameEnd < 0)
        return id;
    // Skipping ") " leaves the state as field 0, so field 22 (start time) sits at index 19: 3 + 19
    // = 22.
    const QList<QByteArray> fields = stat.mid(nameEnd + 2).split(' ');
    // Fields from the state on (the third); the start time is the twenty-second.
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X")
        return id;
    id.exists = true;
    id.start = QString::fromLatin1(fields.at(19));
    id.exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    id.cmdline = readProc(pid, "cmdline");
    return id;
}

// True once the pid is free or belongs to a process with another start time. The check runs at
// least once even when ms is 0, and gives false only after the deadline passes.
bool waitUntilGone(qint64 pid, const QString& start, int ms)
{
    QDeadlineTimer deadline(ms);
    for (;;) {
        const Identity now = identityOf(pid);
        if (!now.exists || now.start != start)
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(STOP_POLL_MS);
    }
}

} // namespace

// Captured in the parent so that the forked child can compare it with getppid().
ParentBoundProcess::ParentBoundProcess() : parentPid(::getpid()) {}

void ParentBoundProcess::setupChildProcess()
{
    // Runs in the child between fork and exec: only async-signal-safe calls here.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have ended before the request took hold.
    if (::getppid() != parentPid)
        ::_exit(127);
}

// Only the path is stored; nothing touches the disk until write, clear or stopLeftover.
ChildRecord::ChildRecord(QString path) : file(std::move(path)) {}

// Fails without writing when either the child or this process cannot be identified. cmdline is
// base64 because its arguments are separated by NUL bytes.
bool ChildRecord::write(qint64 pid) const
{
    const Identity child = identityOf(pid);
    const Identity holder = identityOf(::getpid());
    if (!child.exists || !holder.exists)
        return false;
    // The result of mkpath is ignored; a missing folder shows up as a failed open below.
    QDir().mkpath(QFileInfo(file).absolutePath());
    const QJsonObject record{
        {QStringLiteral("pid"), pid},
        {QStringLiteral("start"), child.start},
        {QStringLiteral("exe"), child.exe},
        {QStringLiteral("cmdline"), QString::fromLatin1(child.cmdline.toBase64())},
        {QStringLiteral("holder"), qint64(::getpid())},
        {QStringLiteral("holderStart"), holder.start},
    };
    // QSaveFile writes to a temporary file and renames it on commit, so a reader finds the old
    // record or the whole new one.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    return out.commit();
}

void ChildRecord::clear() const
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return;
    // At most 4096 bytes are read; a longer or broken file parses to an empty object.
    const QJsonObject record = QJsonDocument::fromJson(in.read(4096)).object();
    in.close();
    // Only the holder pid is compared, not its start time; a missing or unparsable record yields 0
    // and is left in place.
    if (record.value(QStringLiteral("holder")).toVariant().toLongLong() == qint64(::getpid()))
        QFile::remove(file);
}

bool ChildRecord::stopLeftover(int graceMs) const
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject record = QJsonDocument::fromJson(in.read(4096)).object();
    in.close();
    // A missing holder field reads as 0, which identityOf reports as absent, so a damaged record
    // is treated as orphaned.
    const qint64 holderPid = record.value(QStringLiteral("holder")).toVariant().toLongLong();
    const Identity holder = identityOf(holderPid);
    // The start time must match too, so a new process that reused the holder's pid does not keep
    // the record alive.
    if (holder.exists && holder.start == record.value(QStringLiteral("holderStart")).toString())
        return false; // its holder still runs and looks after it
    const qint64 pid = record.value(QStringLiteral("pid")).toVariant().toLongLong();
    const QString start = record.value(QStringLiteral("start")).toString();
    const Identity child = identityOf(pid);
    // Every recorded detail must match; a pid that now names any other process is never signalled.
    const bool same =
        child.exists && !start.isEmpty() && child.start == start &&
        child.exe == record.value(QStringLiteral("exe")).toString() &&
        child.cmdline ==
            QByteArray::fromBase64(record.value(QStringLiteral("cmdline")).toString().toLatin1());
    // Once the holder is gone the record is removed whether or not the child matched, so a stale
    // record does not linger.
    QFile::remove(file);
    if (!same)
        return false;
    qCWarning(lcPlatform) << "Stopping a child process left by an earlier run, pid" << pid;
    // SIGTERM first: the child takes its own routes and devices down.
    ::kill(pid_t(pid), SIGTERM);
    // Each wait lasts up to graceMs, so the whole stop can take about twice that.
    if (!waitUntilGone(pid, start, graceMs)) {
        ::kill(pid_t(pid), SIGKILL);
        if (!waitUntilGone(pid, start, graceMs)) {
            qCWarning(lcPlatform) << "The child process left by an earlier run did not end, pid"
                                  << pid;
            // False here even though both signals were sent.
            return false;
        }
    }
    return true;
}

} // namespace korvane::os
