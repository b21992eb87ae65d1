#pragma once

// What /proc says of a process, for tests that check what runs, as whom and at what cost.

#include <QString>
#include <QtGlobal>

namespace korvane::test {

/// Whether the process runs (a zombie has ended).
bool processRuns(qint64 pid);
/// CPU time (user and system) of a running process, in milliseconds; -1 when it is gone.
qint64 cpuMsOf(qint64 pid);
/// The real user id of a process; -1 when it is gone.
int uidOf(qint64 pid);
/// Whether the program's own charon whose /run is `folder` runs (by the pid file it keeps there).
bool charonRunsIn(const QString& folder);

} // namespace korvane::test
