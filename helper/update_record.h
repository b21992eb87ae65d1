#pragma once

#include <QString>

namespace korvane::helper {

/// The helper's record of the last update install, kept in its state folder, so that whichever
/// helper runs next (the install replaces the one that started it) reads how it ended. The
/// install job writes it; while the job runs it holds the record's lock.
struct UpdateRecord
{
    enum class State
    {
        /// No install on record.
        None,
        Installing,
        Installed,
        Failed
    };

    State state = State::None;
    /// The version being installed or installed.
    QString version;
    /// Why it failed; empty otherwise.
    QString reason;
    /// How far the install got, 0 to 100.
    int percent = 0;

    /// The record in `folder`; a record that says the install runs while no job holds its lock
    /// reads as failed (the job was killed, or the machine went down).
    static UpdateRecord read(const QString& folder);
    /// Writes the record into `folder` atomically; false when it could not be written.
    bool write(const QString& folder) const;
    /// The state as the bus carries it: "none", "installing", "installed", "failed".
    QString stateName() const;

    /// The file the job holds locked while it runs.
    static QString lockPath(const QString& folder);
    /// Whether a job holds the lock now.
    static bool jobRuns(const QString& folder);
};

} // namespace korvane::helper
