#include "process_facts.h"

#include <QFile>
#include <QList>
#include <unistd.h>

namespace korvane::test {

namespace {

/// The fields of /proc/PID/stat after the command's closing parenthesis (the state first).
QList<QByteArray> statFields(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ');
}

} // namespace

bool processRuns(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    return !fields.isEmpty() && fields.first() != "Z";
}

qint64 cpuMsOf(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    if (fields.size() < 13)
        return -1;
    // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 /
           ::sysconf(_SC_CLK_TCK);
}

int uidOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toInt();
    }
    return -1;
}

bool charonRunsIn(const QString& folder)
{
    QFile file(folder + QStringLiteral("/charon.pid"));
    bool ok = false;
    const qint64 pid =
        file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong(&ok) : 0;
    return ok && processRuns(pid);
}

} // namespace korvane::test
