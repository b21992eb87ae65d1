#pragma once

#include "helper_protocol.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantList>

namespace korvane::os {

/// The answer to one call of the helper: its out-arguments, or the error it (or the bus) gave.
struct HelperReply
{
    QDBusMessage message;

    bool ok() const { return message.type() == QDBusMessage::ReplyMessage; }
    QString errorName() const { return ok() ? QString() : message.errorName(); }
    /// The error for the log: its name and message, never an argument of the call.
    QString errorText() const;
    /// The helper refused the caller: polkit said no (or gave no answer in time), or the bus's
    /// policy kept the call from the helper.
    bool notAuthorized() const;
    /// The caller is authorized, but another client controls the tunnel.
    bool busy() const;
    /// The helper refused an argument; nothing was changed.
    bool refused() const;
    /// No helper is on the bus, and the bus cannot start one: nothing of a helper's is in
    /// place to undo. The program said so once, when it withdrew what needs the helper.
    bool helperMissing() const;
    /// First out-argument, decoded as `T` (a default `T` when there is none).
    template <typename T> T value() const
    {
        const QList<QVariant> arguments = message.arguments();
        return arguments.isEmpty() ? T() : qdbus_cast<T>(arguments.first());
    }
};

/// Calls `korvane-helper` on the system bus. A call blocks the calling thread (not its event
/// loop) for at most its timeout; it may be made from any thread.
class HelperClient
{
public:
    /// The system bus (DBUS_SYSTEM_BUS_ADDRESS names another one, as in the lab).
    HelperClient();
    explicit HelperClient(const QDBusConnection& bus);

    HelperReply call(const QString& method, const QVariantList& arguments = {},
                     int timeoutMs = helper::CallTimeouts().commandMs) const;
    const QDBusConnection& bus() const { return m_bus; }

private:
    QDBusConnection m_bus;
};

} // namespace korvane::os
