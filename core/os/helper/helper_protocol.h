#pragma once

#include "os/firewall.h"
#include "os/ike_dialer.h"
#include "os/routes.h"

#include <QDBusArgument>
#include <QMetaType>
#include <QString>

/// What the interface and `korvane-helper` share beside the glue generated from
/// helper/com.korvane.Helper1.xml: the names, the errors, the limits of a call, and how the typed
/// arguments travel (the XML names these types in its QtTypeName annotations).
namespace korvane::helper {

/// The helper's well-known bus name; its interfaces (com.korvane.Helper1.Tunnel and the others)
/// are generated from the XML.
inline const QString serviceName = QStringLiteral("com.korvane.Helper1");
inline const QString objectPath = QStringLiteral("/com/korvane/Helper1");
/// The one polkit action every method of the helper is checked against, but the update's.
inline const QString polkitAction = QStringLiteral("com.korvane.helper.control");
/// The action the install of an update is checked against: an administrator's.
inline const QString updatePolkitAction = QStringLiteral("com.korvane.helper.update");

/// Errors the helper answers with, one name per kind of failure; the message says what failed
/// and why. These are the only failures that cross the bus: results shaped for the program's
/// logic (route codes, dial-up errors, switch outcomes) are made from them on its side.
namespace error {
/// polkit did not authorize the caller for the helper's action.
inline const QString NotAuthorized = QStringLiteral("com.korvane.Helper1.Error.NotAuthorized");
/// Another client controls the tunnel (the caller is authorized, but not now), or another update
/// is being installed.
inline const QString Busy = QStringLiteral("com.korvane.Helper1.Error.Busy");
/// An argument failed the helper's own checks (a host, a dial-up value, an OpenVPN directive, a
/// route that is not one of the tunnel's, a call too large); nothing was changed.
inline const QString InvalidArgument = QStringLiteral("com.korvane.Helper1.Error.InvalidArgument");
/// The caller has too many calls waiting for their authorization; nothing was changed.
inline const QString LimitsExceeded = QStringLiteral("com.korvane.Helper1.Error.LimitsExceeded");
/// The act was allowed but did not succeed (OpenVPN could not start, for one).
inline const QString Failed = QStringLiteral("com.korvane.Helper1.Error.Failed");
/// The facility the act needs cannot be reached (nftables, charon).
inline const QString Unavailable = QStringLiteral("com.korvane.Helper1.Error.Unavailable");
inline const QString NotFound = QStringLiteral("com.korvane.Helper1.Error.NotFound");
inline const QString AlreadyExists = QStringLiteral("com.korvane.Helper1.Error.AlreadyExists");
inline const QString NotSupported = QStringLiteral("com.korvane.Helper1.Error.NotSupported");
/// A dial's own failures: charon or the server did not finish in time, the server refused the
/// user's name or password, its certificate was not trusted, it refused for another reason, the
/// tunnel device could not be named.
inline const QString TimedOut = QStringLiteral("com.korvane.Helper1.Error.TimedOut");
inline const QString AuthenticationFailed =
    QStringLiteral("com.korvane.Helper1.Error.AuthenticationFailed");
inline const QString NotTrusted = QStringLiteral("com.korvane.Helper1.Error.NotTrusted");
inline const QString ServerRefused = QStringLiteral("com.korvane.Helper1.Error.ServerRefused");
inline const QString DeviceFailure = QStringLiteral("com.korvane.Helper1.Error.DeviceFailure");

/// The error a route code stands for (empty for RouteOk), and back: an error that is no route
/// code's reads as access denied, as when the helper could not be asked.
QString ofRoute(int code);
int routeCode(const QString& name);
/// The same for a dial-up error: an error that is none of a dial's reads as charon out of reach.
QString ofDialUp(os::DialUpError dialUpError);
os::DialUpError dialUpError(const QString& name);
} // namespace error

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

/// The typed arguments as the helper decodes them from their fields on the wire. Addresses travel
/// as text and are parsed again on the receiving side: a text that is no address arrives as a
/// null address, which the helper refuses.
os::RouteRow routeRow(const QString& destination, qint32 prefixLength, const QString& gateway,
                      quint32 interfaceIndex);
os::VpnEndpoint vpnEndpoint(const QString& address, quint16 port, qint32 transport);

/// Registers the argument types below with Qt's type system and QtDBus; call once per process
/// before the first call or reply.
void registerTypes();

} // namespace korvane::helper

// Typed arguments, decoded through routeRow() and vpnEndpoint().
QDBusArgument& operator<<(QDBusArgument& argument, const korvane::os::RouteRow& row);
const QDBusArgument& operator>>(const QDBusArgument& argument, korvane::os::RouteRow& row);
QDBusArgument& operator<<(QDBusArgument& argument, const korvane::os::VpnEndpoint& endpoint);
const QDBusArgument& operator>>(const QDBusArgument& argument, korvane::os::VpnEndpoint& endpoint);
QDBusArgument& operator<<(QDBusArgument& argument, const korvane::os::FirewallPolicy& policy);
const QDBusArgument& operator>>(const QDBusArgument& argument, korvane::os::FirewallPolicy& policy);

Q_DECLARE_METATYPE(korvane::os::RouteRow)
Q_DECLARE_METATYPE(korvane::os::VpnEndpoint)
Q_DECLARE_METATYPE(korvane::os::FirewallPolicy)
