/*
 * Builds the guard's nftables table as text and loads, removes or looks for it, each call through
 * an NftContext of its own. ruleset lays out an output and a forward chain: first the accepts for
 * loopback, the tunnel's device and IPv6 link-local traffic, then, when armed, the VPN endpoints
 * and DHCP, and last the drops that the policy's flags choose. Its hooks run at priority filter -
 * 5, so chains at filter - 10 see each packet first, and an accept here does not stop them from
 * dropping it. apply loads the whole text as one transaction; lift deletes the table.
 */
#include "os/linux/linux_network_guard.h"

#include "os/linux/nft_context.h"

#include <QDebug>

namespace korvane {
namespace os {

namespace {

const char tableName[] = "inet korvane_guard";

/// Layer-3 tunnel devices (tun, libipsec's device, xfrm interfaces) have no link layer.
const char anyTunnelDevice[] = "meta oiftype 65534";

/// The match for the tunnel's device: its name when known, so another program's tunnel is no
/// way out; else any layer-3 tunnel device.
QByteArray tunnelDevice(const GuardPolicy& policy)
{
    // With no usable name, the match covers every device of type 65534, so any layer-3 tunnel, not
    // just ours, passes.
    if (!isDeviceName(policy.tunnelDevice))
        return anyTunnelDevice;
    return "oifname \"" + policy.tunnelDevice.toLatin1() + "\"";
}

// One accept line per endpoint: a TCP endpoint on port 1194 over IPv4 gives "    ip daddr
// <address> tcp dport 1194 accept".
QByteArray endpointRule(const VpnEndpoint& endpoint)
{
    const bool v4 = endpoint.address.protocol() == QAbstractSocket::IPv4Protocol;
    return QByteArray("    ") + (v4 ? "ip daddr " : "ip6 daddr ") +
           endpoint.address.toString().toLatin1() +
           (endpoint.transport == VpnEndpoint::Tcp ? " tcp dport " : " udp dport ") +
           QByteArray::number(endpoint.port) + " accept\n";
}

} // namespace

QByteArray LinuxNetworkGuard::ruleset(const GuardPolicy& policy)
{
    // Re-creating the table in the same transaction makes the load all-or-nothing.
    QByteArray text = QByteArray("add table ") + tableName + "\n" + "delete table " + tableName +
                      "\n" + "table " + tableName + " {\n";
    // The accepts come first because the chain stops at the first matching rule; any drop placed
    // above them would also catch loopback and tunnel traffic.
    text += "  chain output {\n"
            "    type filter hook output priority filter - 5; policy accept;\n"
            "    oif \"lo\" accept\n";
    text += "    " + tunnelDevice(policy) + " accept\n";
    text += "    ip6 daddr { fe80::/10, ff02::/16 } accept\n"
            "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
            "nd-neighbor-advert, nd-redirect } accept\n";
    // Only an armed guard lets the endpoints and DHCPv4 requests out, since only an armed guard
    // ends in a full drop that would otherwise stop them.
    if (policy.armed) {
        for (const VpnEndpoint& endpoint : policy.endpoints) {
            // A null address or port 0 would give no usable match, so such endpoints get no rule.
            if (!endpoint.address.isNull() && endpoint.port != 0)
                text += endpointRule(endpoint);
        }
        text += "    udp sport 68 udp dport 67 accept\n";
    }
    // These DNS drops sit after the tunnel accept, so only lookups that would leave outside the
    // tunnel are dropped.
    if (policy.tunnelResolversOnly)
        text += "    udp dport 53 drop\n"
                "    tcp dport 53 drop\n";
    // IPv6 link-local and multicast were accepted above, so neighbour discovery survives this
    // drop.
    if (policy.blockIpv6 || policy.armed)
        text += "    meta nfproto ipv6 drop\n";
    if (policy.armed)
        text += "    drop\n";
    text += "  }\n"
            "  chain forward {\n"
            "    type filter hook forward priority filter - 5; policy accept;\n";
    text += "    " + tunnelDevice(policy) + " accept\n";
    if (policy.blockIpv6 || policy.armed)
        text += "    meta nfproto ipv6 drop\n";
    if (policy.armed)
        text += "    drop\n";
    text += "  }\n"
            "}\n";
    return text;
}

SwitchResult LinuxNetworkGuard::apply(const GuardPolicy& policy)
{
    // An unknown device only warns; the rules still load, using the any-tunnel-device match.
    if (!isDeviceName(policy.tunnelDevice))
        qWarning() << "The tunnel's device is not known (" << policy.tunnelDevice
                   << "): any tunnel device may carry traffic past the rules";
    NftContext nft;
    if (!nft.isOpen())
        return NftContext::unavailable();
    QByteArray output;
    QString error;
    if (!nft.run(ruleset(policy), output, error))
        return NftContext::result(SwitchResult::Failed, error);
    return NftContext::result(SwitchResult::Done);
}

SwitchResult LinuxNetworkGuard::lift()
{
    // Removes the guard's table through a fresh context and passes on the context's result.
    return NftContext().deleteTable(tableName);
}

bool LinuxNetworkGuard::isInPlace()
{
    NftContext nft;
    QString error;
    // A context that fails to open yields false without calling hasTable, so no error is logged in
    // that case.
    const bool inPlace = nft.isOpen() && nft.hasTable(tableName, error);
    if (!error.isEmpty())
        qWarning() << "Network guard state unreadable:" << error;
    return inPlace;
}

} // namespace os
} // namespace korvane
