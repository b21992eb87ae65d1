#pragma once

#include "instance_lock.h"

#include <QMap>
#include <QString>
#include <functional>
#include <memory>

/// Tells whether a program of a given name already runs for this user: the running program holds
/// the lock of a file named after it in the user's private runtime folder (see
/// korvane::InstanceLock). The kernel lets go of the lock when the holder ends, SIGKILL included,
/// so a killed program never makes a later start think it still runs.
class ProgramLaunchChecker
{
public:
    /// Shows a warning box with a title and a text and returns once it is closed.
    using ShowWarning = std::function<void(const QString& title, const QString& text)>;
    /// Asks a yes-or-no question with the given text; true for yes.
    using AskQuestion = std::function<bool(const QString& text)>;

    /// Whether a process holds the lock of `name` now, without taking it: a start at the same
    /// moment is never kept out by a process that only asks. When the lock cannot be looked at,
    /// the reason is logged and the answer is no.
    static bool check(const QString& name);
    /// Whether another process held the lock of `name` at this call. Otherwise this process holds
    /// it until it exits (and runs unguarded, with a warning logged, when the lock could not be
    /// taken at all).
    static bool attach(const QString& name);
    /// Whether another instance runs; `showWarning` has then shown the "already running" box for
    /// `title`. Otherwise this process now holds the lock.
    static bool checkDlg(const QString& name, const QString& title, const ShowWarning& showWarning);
    /// Asks whether to go on while another instance of `name` runs; false as soon as the answer is
    /// not yes, true once none runs.
    static bool checkProgrammTurnedDown(const QString& name, const QString& title,
                                        const AskQuestion& askQuestion);
    /// The name followed by the program family's fixed suffix.
    static QString generateGuidedName(const QString& name);
    /// The lock file of `name`, the same for every program of this user whatever its temporary
    /// folder; empty when the user has no private runtime folder.
    static QString lockPath(const QString& name);

private:
    /// The locks this process holds, by guided name.
    static QMap<QString, std::shared_ptr<korvane::InstanceLock>> heldLocks_;
};
