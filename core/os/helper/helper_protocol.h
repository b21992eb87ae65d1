#pragma once

#include "os/firewall.h"
#include "os/ike_dialer.h"
#include "os/routes.h"

#include <QDBusArgument>
#include <QMetaType>
#include <QString>

/// What the interface and `korvane-helper` say to each other on the system bus: the names, the
/// limits of a call, and how the typed arguments travel. The helper's interface is described in
/// helper/com.korvane.Helper1.xml; both sides build on this header only.
namespace korvane::helper {

/// The helper's well-known bus name, which is also its interface's name.
inline const QString serviceName = QStringLiteral("com.korvane.Helper1");
inline const QString interfaceName = QStringLiteral("com.korvane.Helper1");
inline const QString objectPath = QStringLiteral("/com/korvane/Helper1");
/// The one polkit action every method of the helper is checked against, but the update's.
inline const QString polkitAction = QStringLiteral("com.korvane.helper.control");
/// The action the install of an update is checked against: an administrator's.
inline const QString updatePolkitAction = QStringLiteral("com.korvane.helper.update");

/// Errors the helper answers with; the message says what was refused and why.
namespace error {
/// polkit did not authorize the caller for the helper's action.
inline const QString NotAuthorized = QStringLiteral("com.korvane.Helper1.Error.NotAuthorized");
/// An argument failed the helper's own checks (a host, a dial-up value, an OpenVPN directive, a
/// route that is not one of the tunnel's); nothing was changed.
inline const QString Refused = QStringLiteral("com.korvane.Helper1.Error.Refused");
/// Another client controls the tunnel: the caller is authorized, but not now.
inline const QString Busy = QStringLiteral("com.korvane.Helper1.Error.Busy");
/// The caller has too many calls waiting for their authorization; nothing was changed.
inline const QString LimitsExceeded = QStringLiteral("com.korvane.Helper1.Error.LimitsExceeded");
/// The act was allowed but did not succeed (OpenVPN could not start, for one).
inline const QString Failed = QStringLiteral("com.korvane.Helper1.Error.Failed");
} // namespace error

/// Method and signal names, spelled once.
namespace method {
inline const QString Authorize = QStringLiteral("Authorize");
inline const QString ApplyFirewall = QStringLiteral("ApplyFirewall");
inline const QString ResetFirewall = QStringLiteral("ResetFirewall");
inline const QString AddTunnelRoute = QStringLiteral("AddTunnelRoute");
inline const QString DeleteTunnelRoute = QStringLiteral("DeleteTunnelRoute");
inline const QString IkeWriteEntry = QStringLiteral("IkeWriteEntry");
inline const QString IkeDial = QStringLiteral("IkeDial");
inline const QString IkeIsConnected = QStringLiteral("IkeIsConnected");
inline const QString IkeHangUp = QStringLiteral("IkeHangUp");
inline const QString IkeDeleteEntry = QStringLiteral("IkeDeleteEntry");
inline const QString StartOpenVpn = QStringLiteral("StartOpenVpn");
inline const QString StopOpenVpn = QStringLiteral("StopOpenVpn");
inline const QString UseTunnelResolvers = QStringLiteral("UseTunnelResolvers");
inline const QString RestoreResolvers = QStringLiteral("RestoreResolvers");
inline const QString InstallUpdate = QStringLiteral("InstallUpdate");
inline const QString UpdateOutcome = QStringLiteral("UpdateOutcome");
} // namespace method
namespace signal {
inline const QString OpenVpnOutput = QStringLiteral("OpenVpnOutput");
inline const QString OpenVpnExited = QStringLiteral("OpenVpnExited");
inline const QString UpdateProgress = QStringLiteral("UpdateProgress");
inline const QString UpdateFinished = QStringLiteral("UpdateFinished");
} // namespace signal

/// How long the interface waits for an answer. A dial waits for the server (the dialer's own
/// bound is 30 s); stopping OpenVPN waits for its grace period and the kill after it.
struct CallTimeouts
{
    int commandMs = 10000;
    int dialMs = 45000;
    int stopOpenVpnMs = 15000;
    /// An administrator's password is asked for, then the package copied and checked.
    int installUpdateMs = 180000;
    /// How long the helper waits for polkit's answer to a call before it withdraws the check
    /// and refuses the call: less than the interface waits for any answer, with room for the
    /// bus, so that an act the interface gave up waiting for is never carried out.
    int authorizationMs = 8000;
};

/// Registers the argument types below with Qt's type system and QtDBus; call once per process
/// before the first call or reply.
void registerTypes();

} // namespace korvane::helper

// Typed arguments. Addresses travel as text and are parsed again on the receiving side: a text
// that is no address arrives as a null address, which the helper refuses.
QDBusArgument& operator<<(QDBusArgument& argument, const korvane::os::RouteRow& row);
const QDBusArgument& operator>>(const QDBusArgument& argument, korvane::os::RouteRow& row);
QDBusArgument& operator<<(QDBusArgument& argument, const korvane::os::SwitchResult& result);
const QDBusArgument& operator>>(const QDBusArgument& argument, korvane::os::SwitchResult& result);
QDBusArgument& operator<<(QDBusArgument& argument, const korvane::os::DialUpResult& result);
const QDBusArgument& operator>>(const QDBusArgument& argument, korvane::os::DialUpResult& result);
QDBusArgument& operator<<(QDBusArgument& argument, const korvane::os::VpnEndpoint& endpoint);
const QDBusArgument& operator>>(const QDBusArgument& argument, korvane::os::VpnEndpoint& endpoint);
QDBusArgument& operator<<(QDBusArgument& argument, const korvane::os::FirewallPolicy& policy);
const QDBusArgument& operator>>(const QDBusArgument& argument, korvane::os::FirewallPolicy& policy);

Q_DECLARE_METATYPE(korvane::os::RouteRow)
Q_DECLARE_METATYPE(korvane::os::SwitchResult)
Q_DECLARE_METATYPE(korvane::os::DialUpResult)
Q_DECLARE_METATYPE(korvane::os::VpnEndpoint)
Q_DECLARE_METATYPE(korvane::os::FirewallPolicy)
