#pragma once

#include <QString>

namespace korvane::helper {

/// What starting the install job came to.
struct UpdateJobStart
{
    bool started = false;
    QString reason;
};

/// The install of the checked package in the helper's update folder, in a process that
/// outlives the helper: the upgrade replaces the helper, and the package's maintainer scripts
/// stop it. Where systemd runs, the job is a transient unit of its own (systemd-run); else a
/// process in a session of its own. It holds the record's lock while it runs and writes the
/// outcome into the record (UpdateRecord).
class UpdateJob
{
public:
    /// Starts `jobProgram` (korvane-update-job, an absolute path) for the package in `folder`,
    /// which is of `version`.
    static UpdateJobStart start(const QString& jobProgram, const QString& folder,
                                const QString& version);

    /// The job's own work, in the job's process: installs the package in `folder` with apt-get
    /// (its new dependencies resolved as `apt-get install ./file` does), records progress and
    /// the outcome, and removes the package. Returns the process's exit code.
    static int run(const QString& folder, const QString& version);
};

} // namespace korvane::helper
