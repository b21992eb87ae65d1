#pragma once

#include <QDBusConnection>
#include <QString>

namespace korvane::os {

/// A unit of the system's service manager, started and stopped over its bus API (the caller is
/// root, so systemd asks no one). Calls block, each bounded in time.
class SystemdUnit
{
public:
    static constexpr int CALL_TIMEOUT_MS = 5000;

    explicit SystemdUnit(QString name, QDBusConnection bus = QDBusConnection::systemBus());

    const QString& name() const { return m_name; }
    /// Queues its start; false with the reason.
    bool start(QString& error) const;
    /// Queues its stop and waits until it is down, at most `waitMs`.
    void stop(int waitMs) const;
    /// "active", "activating", "failed", "inactive"... ("inactive" for a unit not loaded).
    QString activeState() const;
    bool isActive() const;

private:
    QString m_name;
    QDBusConnection m_bus;
};

} // namespace korvane::os
