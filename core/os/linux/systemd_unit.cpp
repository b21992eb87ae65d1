/*
 * Drives one service-manager unit over the bus. Every request goes through the local call helper
 * to the manager's fixed object path, each bounded by CALL_TIMEOUT_MS. start clears an earlier
 * failure and then queues the start. stop queues the stop and polls activeState until the unit is
 * down or the wait ends. Both isActive and stop rest on activeState, which first looks up the
 * unit's object path and then reads its ActiveState property.
 */
#include "systemd_unit.h"

#include "bus_call.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>

namespace korvane::os {

namespace {

const char* const SERVICE = "org.freedesktop.systemd1";
const char* const MANAGER = "org.freedesktop.systemd1.Manager";
// Pause between state reads while stop waits; each read also costs two bus round trips on top of
// this.
constexpr unsigned long stopPollMs = 20;

QDBusMessage call(const QDBusConnection& bus, const QString& path, const char* interface,
                  const char* method, const QList<QVariant>& arguments)
{
    return busCall(bus, QString::fromLatin1(SERVICE), path, QString::fromLatin1(interface),
                   QString::fromLatin1(method), arguments, SystemdUnit::CALL_TIMEOUT_MS);
}

QString managerPath()
{
    return QStringLiteral("/org/freedesktop/systemd1");
}

} // namespace

SystemdUnit::SystemdUnit(QString name, QDBusConnection bus)
    : m_name(std::move(name)), m_bus(std::move(bus))
{
}

bool SystemdUnit::start(QString& error) const
{
    // A failure of an earlier run is not taken for this start's; "replace": a stop still
    // queued gives way to this start.
    call(m_bus, managerPath(), MANAGER, "ResetFailedUnit", {m_name});
    // Only StartUnit's reply decides the result, and a failed reset above is ignored. Success
    // means the start job was queued, not that the unit came up.
    const QDBusMessage reply =
        call(m_bus, managerPath(), MANAGER, "StartUnit", {m_name, QStringLiteral("replace")});
    if (reply.type() == QDBusMessage::ErrorMessage) {
        error = QStringLiteral("%1 could not be started: %2").arg(m_name, reply.errorMessage());
        return false;
    }
    return true;
}

void SystemdUnit::stop(int waitMs) const
{
    // Nothing to stop when the unit is neither active nor activating. When it is not active, this
    // reads the state twice, two bus calls each time.
    if (!isActive() && activeState() != QLatin1String("activating"))
        return;
    call(m_bus, managerPath(), MANAGER, "StopUnit", {m_name, QStringLiteral("replace")});
    // The wait starts once StopUnit is queued. When it expires, stop returns without telling
    // whether the unit went down.
    const QDeadlineTimer deadline(waitMs);
    while (!deadline.hasExpired()) {
        const QString state = activeState();
        // "failed" counts as down as well as "inactive", so the loop also ends for a unit that
        // failed while stopping.
        if (state == QLatin1String("inactive") || state == QLatin1String("failed"))
            return;
        QThread::msleep(stopPollMs);
    }
}

QString SystemdUnit::activeState() const
{
    // A unit nobody started is not loaded, and has no object until it is.
    const QDBusMessage unit = call(m_bus, managerPath(), MANAGER, "GetUnit", {m_name});
    if (unit.type() == QDBusMessage::ErrorMessage)
        return QStringLiteral("inactive");
    // GetUnit answers with the unit's object path, and the property is then read from that object.
    const QString path = unit.arguments().value(0).value<QDBusObjectPath>().path();
    const QDBusMessage reply =
        call(m_bus, path, "org.freedesktop.DBus.Properties", "Get",
             {QStringLiteral("org.freedesktop.systemd1.Unit"), QStringLiteral("ActiveState")});
    if (reply.type() == QDBusMessage::ErrorMessage)
        return QStringLiteral("inactive");
    // Properties.Get wraps the value in a variant, which is unwrapped to reach the state string.
    return reply.arguments().value(0).value<QDBusVariant>().variant().toString();
}

bool SystemdUnit::isActive() const
{
    return activeState() == QLatin1String("active");
}

} // namespace korvane::os
