/*
 * Guards single instances with korvane::InstanceLock files named through generateGuidedName, so
 * check, attach and lockPath all address the same file for one name. attach keeps each lock it
 * takes in the static heldLocks_ map, which keeps it open for the life of the process, while check
 * only looks. checkDlg and checkProgrammTurnedDown wrap attach and check with the prompts shown to
 * the user.
 */
#include "program_launch_checker.h"

#include "log_categories.h"
#include <QDebug>
#include <QObject>

QMap<QString, std::shared_ptr<korvane::InstanceLock>> ProgramLaunchChecker::heldLocks_;

bool ProgramLaunchChecker::check(const QString& name)
{
    const korvane::InstanceLock::Look look = korvane::InstanceLock::look(lockPath(name));
    if (look.state == korvane::InstanceLock::Look::Failed)
        qCWarning(korvane::lcPlatform).noquote()
            << "Cannot tell whether" << name << "runs:" << look.error;
    return look.state == korvane::InstanceLock::Look::Held;
}

bool ProgramLaunchChecker::attach(const QString& name)
{
    const QString guidedName = generateGuidedName(name);
    // operator[] inserts an empty entry on first use, which the next line fills; a later attach of
    // the same name reuses the stored lock object.
    std::shared_ptr<korvane::InstanceLock>& lock = heldLocks_[guidedName];
    if (!lock)
        lock = std::make_shared<korvane::InstanceLock>(lockPath(name));
    switch (lock->tryAcquire()) {
    case korvane::InstanceLock::Outcome::Acquired:
        // No other instance runs, so the answer is false and the lock stays in heldLocks_.
        return false;
    case korvane::InstanceLock::Outcome::HeldElsewhere:
        // The entry is removed because this process does not hold the lock.
        heldLocks_.remove(guidedName);
        return true;
    case korvane::InstanceLock::Outcome::Failed:
        // Refusing to start because of a folder we cannot use would lock the user out for good.
        qCWarning(korvane::lcPlatform).noquote()
            << "Single-instance check of" << name
            << "failed, starting anyway:" << lock->errorString();
        heldLocks_.remove(guidedName);
        return false;
    }
    return false;
}

bool ProgramLaunchChecker::checkDlg(const QString& name, const QString& title,
                                    const ShowWarning& showWarning)
{
    if (!attach(name))
        return false;
    showWarning(QObject::tr("%1").arg(title),
                QObject::tr("label.program_is_already_running").arg(title));
    return true;
}

bool ProgramLaunchChecker::checkProgrammTurnedDown(const QString& name, const QString& title,
                                                   const AskQuestion& askQuestion)
{
    // Loops while another instance still holds the lock, asking again after each yes.
    while (check(name)) {
        if (!askQuestion(
                QObject::tr("warning.program_is_already_running_want_to_continue").arg(title)))
            return false;
    }
    return true;
}

QString ProgramLaunchChecker::generateGuidedName(const QString& name)
{
    return name + QStringLiteral("_{78d9bb23-be85-49bd-b91e-53cd52348945}");
}

QString ProgramLaunchChecker::lockPath(const QString& name)
{
    return korvane::InstanceLock::inRuntimeFolder(generateGuidedName(name) +
                                                  QStringLiteral(".lock"));
}
