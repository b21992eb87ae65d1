#pragma once

#include "helper_protocol.h"
#include "helper_proxies.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>

#include <utility>

namespace korvane::os {

/// The helper's interfaces as the program calls them, generated from its XML.
using TunnelProxy = ::ComKorvaneHelper1TunnelInterface;
using FirewallProxy = ::ComKorvaneHelper1FirewallInterface;
using ResolverProxy = ::ComKorvaneHelper1ResolverInterface;
using DialUpProxy = ::ComKorvaneHelper1DialUpInterface;
using UpdateProxy = ::ComKorvaneHelper1UpdateInterface;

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
    /// Out-argument `index`, decoded as `T` (a default `T` when there is none).
    template <typename T> T value(int index = 0) const
    {
        const QList<QVariant> arguments = message.arguments();
        return index < arguments.size() ? qdbus_cast<T>(arguments.at(index)) : T();
    }
};

/// Calls `korvane-helper` on the system bus through its generated proxies. A call blocks the
/// calling thread (not its event loop) for at most its timeout; it may be made from any thread.
class HelperClient
{
public:
    /// The system bus (DBUS_SYSTEM_BUS_ADDRESS names another one, as in the lab).
    HelperClient();
    explicit HelperClient(const QDBusConnection& bus);

    /// Calls `method` of the helper's interface `Proxy` with `arguments` and waits for its
    /// answer, at most the commands' timeout.
    template <typename Proxy, typename Reply, typename... Params, typename... Args>
    HelperReply call(Reply (Proxy::*method)(Params...), Args&&... arguments) const
    {
        return callWithin(helper::CallTimeouts().commandMs, method,
                          std::forward<Args>(arguments)...);
    }
    /// The same, waiting at most `timeoutMs`.
    template <typename Proxy, typename Reply, typename... Params, typename... Args>
    HelperReply callWithin(int timeoutMs, Reply (Proxy::*method)(Params...),
                           Args&&... arguments) const
    {
        Proxy proxy(helper::serviceName, helper::objectPath, m_bus);
        proxy.setTimeout(timeoutMs);
        QDBusPendingCall pending = (proxy.*method)(std::forward<Args>(arguments)...);
        pending.waitForFinished();
        return {pending.reply()};
    }
    const QDBusConnection& bus() const { return m_bus; }

private:
    QDBusConnection m_bus;
};

} // namespace korvane::os
