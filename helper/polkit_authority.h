#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

namespace korvane::helper {

/// The answer polkit gave for one caller; `reason` says why it was not granted.
struct Authorization
{
    bool granted = false;
    QString reason;
};

/// Asks polkit (org.freedesktop.PolicyKit1 on the given bus) whether a caller, named by its
/// unique bus name, may take an action. Asynchronous: the helper keeps serving its bus while
/// polkit asks an administrator.
class PolkitAuthority : public QObject
{
public:
    /// How long polkit may take, an administrator's answer to a prompt included.
    static constexpr int checkTimeoutMs = 120000;

    explicit PolkitAuthority(QDBusConnection bus, QObject* parent = nullptr);

    /// Calls `done` once with polkit's verdict for `busName` on `actionId`; user interaction
    /// is allowed, so an authentication agent of the caller's session may ask for a password.
    /// Anything but a clear yes (polkit missing, an error, a challenge unanswered) is a no.
    void check(const QString& busName, const QString& actionId,
               std::function<void(const Authorization&)> done);

private:
    QDBusConnection m_bus;
};

} // namespace korvane::helper
