/*
 * Checks what callers hand the helper, and each check returns the reason for a refusal or an empty
 * string. Device checks match a device's name and its current kernel index against the devices
 * recorded in `ours`, and then call the injected tunnel test. The route, firewall and resolver
 * checks build on ownDevice. isTunnelDevice and deviceTowards give the system's answers for the
 * injected tests, read from sysfs and from the kernel's route lookup.
 */
#include "call_checks.h"

#include "helper_log.h"
#include "host_name.h"
#include "os/dial_up_input.h"
#include "os/linux/route_lookup.h"

#include <QFile>

#include <net/if.h>
#include <net/if_arp.h>

namespace korvane::helper::call_checks {

namespace {

bool isSplitHalf(const os::RouteRow& row)
{
    static const QHostAddress halves[] = {
        QHostAddress(QStringLiteral("0.0.0.0")), QHostAddress(QStringLiteral("128.0.0.0")),
        QHostAddress(QStringLiteral("::")), QHostAddress(QStringLiteral("8000::"))};
    // A scope would pass the comparison below and still not be the plain half.
    if (row.prefixLength != 1 || !row.destination.scopeId().isEmpty())
        return false;
    for (const QHostAddress& half : halves) {
        // The protocol test also requires the row's address family to match the half's, in
        // addition to the equality comparison.
        if (row.destination == half && row.destination.protocol() == half.protocol())
            return true;
    }
    return false;
}

/// An address that may stand in a rule or a resolver file: parsed, unicast, not loopback or
/// unspecified (a local listener could be anyone's), without a scope.
bool isPlainUnicast(const QHostAddress& address)
{
    const auto protocol = address.protocol();
    // An unparsed address has neither protocol, so it fails here.
    return (protocol == QAbstractSocket::IPv4Protocol ||
            protocol == QAbstractSocket::IPv6Protocol) &&
           address.scopeId().isEmpty() && !address.isMulticast() && !address.isBroadcast() &&
           !address.isLoopback() && address != QHostAddress::AnyIPv4 &&
           address != QHostAddress::AnyIPv6;
}

/// More than any server list holds (every server with every protocol's ports).
constexpr int MAX_ENDPOINTS = 8192;
/// More than any resolver configuration uses.
constexpr int MAX_RESOLVERS = 8;

} // namespace

bool isTunnelDevice(quint32 interfaceIndex)
{
    // Index 0 names no interface. if_indextoname fails for an index with no device, and then the
    // answer is false.
    char name[IF_NAMESIZE] = {};
    if (interfaceIndex == 0 || !if_indextoname(interfaceIndex, name))
        return false;
    QFile type(QStringLiteral("/sys/class/net/%1/type").arg(QString::fromLatin1(name)));
    if (!type.open(QIODevice::ReadOnly))
        return false;
    // Reads at most 16 bytes, trims the newline and compares the link type. An unreadable or
    // non-numeric file gives 0, which is not ARPHRD_NONE.
    return type.read(16).trimmed().toInt() == ARPHRD_NONE;
}

quint32 deviceTowards(const QHostAddress& address)
{
    QString error;
    // A failed lookup is only logged. The result still comes from the fields of `way`.
    const os::route_lookup::Way way = os::route_lookup::wayTo(address, error);
    if (!error.isEmpty())
        qCWarning(lcHelper, "The route to a resolver could not be looked up: %s",
                  qPrintable(error));
    // Returning 0 for an address the kernel keeps for itself means it never equals a device index.
    return way.local ? 0 : way.interfaceIndex;
}

QString ownDevice(const QString& device, const OwnDevices& ours, const TunnelDeviceTest& isTunnel)
{
    // The name's form is checked before it reaches if_nametoindex.
    if (!os::isDeviceName(device))
        return QStringLiteral("the device is not a device name");
    for (const OwnDevice& own : ours) {
        if (own.name != device)
            continue;
        // The name may have gone to a device someone else made since.
        const unsigned index = if_nametoindex(device.toLatin1().constData());
        // A vanished device gives index 0, and a reused name gives another index. Either one fails
        // the comparison with the recorded index.
        if (index != own.index || !isTunnel(index))
            return QStringLiteral("'%1' is no longer the tunnel device of ours").arg(device);
        // The first recorded entry with this name decides.
        return QString();
    }
    return QStringLiteral("the device is not a tunnel device of ours");
}

QString ownDevice(quint32 interfaceIndex, const OwnDevices& ours, const TunnelDeviceTest& isTunnel)
{
    char name[IF_NAMESIZE] = {};
    for (const OwnDevice& own : ours) {
        // Maps the index back to a current name and runs the name check, so both the name and the
        // index must match a recorded device. If the name lookup fails, the loop goes on and the
        // call ends in the refusal.
        if (own.index == interfaceIndex && interfaceIndex != 0 &&
            if_indextoname(interfaceIndex, name))
            return ownDevice(QString::fromLatin1(name), ours, isTunnel);
    }
    return QStringLiteral("interface %1 is not a tunnel device of ours").arg(interfaceIndex);
}

QString tunnelRoute(const os::RouteRow& row, const OwnDevices& ours,
                    const TunnelDeviceTest& isTunnel)
{
    if (!isSplitHalf(row))
        return QStringLiteral("only the halves of the tunnel's default route may be laid");
    if (!row.gateway.isNull())
        return QStringLiteral("a tunnel route has no gateway");
    return ownDevice(row.interfaceIndex, ours, isTunnel);
}

QString entryName(const QString& name)
{
    // An empty result means the name passed, following the convention every check here uses.
    return os::dial_up_input::isValidEntryName(name) ? QString()
                                                     : QStringLiteral("unusable entry name");
}

QString entryValues(const QString& name, const QString& host, const QString& user)
{
    // The order of the checks decides which reason a caller gets: the name first, then the host,
    // then the user.
    if (!entryName(name).isEmpty())
        return entryName(name);
    if (!isValidHostName(host))
        return QStringLiteral("the server is not a plain host name or address");
    if (!os::dial_up_input::isValidUser(user))
        return QStringLiteral("unusable user name");
    return QString();
}

QString dialValues(const QString& name, const QString& user, const QString& password)
{
    if (!entryName(name).isEmpty())
        return entryName(name);
    if (!os::dial_up_input::isValidUser(user))
        return QStringLiteral("unusable user name");
    if (!os::dial_up_input::isValidPassword(password))
        return QStringLiteral("unusable password");
    return QString();
}

QString firewallPolicy(const os::FirewallPolicy& policy, const OwnDevices& ours,
                       const TunnelDeviceTest& isTunnel)
{
    // Both sizes are bounded before any endpoint is inspected.
    if (policy.endpoints.size() > MAX_ENDPOINTS || policy.serviceEndpoints.size() > MAX_ENDPOINTS)
        return QStringLiteral("more than %1 endpoints").arg(MAX_ENDPOINTS);
    // An empty device name skips the device check.
    if (!policy.tunnelDevice.isEmpty()) {
        const QString why = ownDevice(policy.tunnelDevice, ours, isTunnel);
        if (!why.isEmpty())
            return QStringLiteral("the tunnel device: %1").arg(why);
    }
    // The two lists are joined so both get the same checks, and the first failing endpoint decides
    // the reason.
    for (const os::VpnEndpoint& endpoint : policy.endpoints + policy.serviceEndpoints) {
        if (!isPlainUnicast(endpoint.address))
            return QStringLiteral("an endpoint is not a plain unicast address");
        if (endpoint.port == 0)
            return QStringLiteral("an endpoint has no port");
    }
    return QString();
}

QString tunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                        const OwnDevices& ours, const TunnelDeviceTest& isTunnel,
                        const RouteLookup& towards)
{
    const QString why = ownDevice(device, ours, isTunnel);
    if (!why.isEmpty())
        return why;
    // Example: an empty list or one of 9 servers is refused, and 1 to 8 servers go on.
    if (servers.isEmpty() || servers.size() > MAX_RESOLVERS)
        return QStringLiteral("between 1 and %1 servers are needed").arg(MAX_RESOLVERS);
    // ownDevice has just confirmed that this index still matches the recorded one.
    const unsigned index = if_nametoindex(device.toLatin1().constData());
    for (const QHostAddress& server : servers) {
        if (!isPlainUnicast(server))
            return QStringLiteral("a server is not a plain unicast address");
        // Asked after the tunnel's routes are laid: a server the kernel reaches beside the
        // tunnel (the local network's, or this machine's own) would see the lookups.
        if (towards(server) != index)
            return QStringLiteral("%1 is not reached through the tunnel").arg(server.toString());
    }
    return QString();
}

} // namespace korvane::helper::call_checks
