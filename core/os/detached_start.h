#pragma once

#include <QString>
#include <QStringList>

namespace korvane::os {

/// What starting a program that lives on by itself came to.
struct DetachedStart
{
    bool started = false;
    qint64 pid = 0;
    /// Why it could not start, in the operating system's words (for example "Exec format error").
    QString reason;
};

/// Starts `program` (an absolute path) with `arguments` in `workingDirectory`, in a session of
/// its own, and does not wait for it. Failures of the start itself, the program's execution
/// included, come back with the system's reason.
DetachedStart startDetached(const QString& program, const QStringList& arguments,
                            const QString& workingDirectory);

} // namespace korvane::os
