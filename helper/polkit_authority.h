#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

class QDBusPendingCallWatcher;

namespace korvane::helper {

/// The answer polkit gave for one caller; `reason` says why it was not granted.
struct Authorization
{
    bool granted = false;
    /// polkit answered (yes or no); false when it could not be asked or gave no answer, which
    /// says nothing about the caller and is not kept.
    bool answered = true;
    QString reason;
};

/// Asks polkit (org.freedesktop.PolicyKit1 on the given bus) whether a caller, named by its
/// unique bus name, may take an action. Asynchronous: the helper keeps serving its bus while
/// polkit asks an administrator.
class PolkitAuthority : public QObject
{
public:
    explicit PolkitAuthority(QDBusConnection bus, QObject* parent = nullptr);

    /// Starts a check of `busName` on `actionId` and returns its id; `done` is called once with
    /// polkit's verdict unless the check is cancelled first. User interaction is allowed, so an
    /// authentication agent of the caller's session may ask for a password. Anything but a clear
    /// yes (polkit missing, an error, a challenge unanswered) is a no. polkit's answer is
    /// awaited at most `timeoutMs`.
    quint64 check(const QString& busName, const QString& actionId, int timeoutMs,
                  std::function<void(const Authorization&)> done);
    /// Withdraws a check that has not been answered: polkit is told, and withdraws a password
    /// prompt it put up for it; `done` is never called.
    void cancel(quint64 id);

private:
    QDBusConnection m_bus;
    quint64 m_lastId = 0;
    QHash<quint64, QDBusPendingCallWatcher*> m_pending;
};

} // namespace korvane::helper
