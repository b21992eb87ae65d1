#include "os/linux/linux_firewall.h"

#include "os/linux/nft_context.h"

#include <QRegularExpression>

namespace korvane {
namespace os {

namespace {

const char tableName[] = "inet korvane";

/// The two tables of earlier versions (the cut and the tunnel's rules), which no one else would
/// lift after an upgrade: gone before the first pass, in one batch that succeeds without them.
const char earlierTables[] = "add table inet korvane_killswitch\n"
                             "delete table inet korvane_killswitch\n"
                             "add table inet korvane_guard\n"
                             "delete table inet korvane_guard\n";
const char statePrefix[] = "korvane state ";

/// What every blocking state lets through: DHCP (v4 and v6) and neighbour discovery keep the
/// links' own addresses alive.
const char linkUpkeepOut[] = "    udp sport 68 udp dport 67 accept\n"
                             "    udp sport 546 udp dport 547 accept\n"
                             "    icmpv6 type { nd-router-solicit, nd-router-advert, "
                             "nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n";
const char linkUpkeepIn[] = "    udp sport 67 udp dport 68 accept\n"
                            "    udp sport 547 udp dport 546 accept\n"
                            "    icmpv6 type { nd-router-solicit, nd-router-advert, "
                            "nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept\n";

/// The local network on the physical (Ethernet-framed, Wi-Fi included) links: the private and
/// link-local ranges, and mDNS and SSDP multicast.
const char lanOut[] = "    oiftype ether ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
                      "169.254.0.0/16 } accept\n"
                      "    oiftype ether ip6 daddr { fe80::/10, fc00::/7 } accept\n"
                      "    oiftype ether ip daddr { 224.0.0.251 } udp dport 5353 accept\n"
                      "    oiftype ether ip6 daddr { ff02::fb } udp dport 5353 accept\n"
                      "    oiftype ether ip daddr { 239.255.255.250 } udp dport 1900 accept\n"
                      "    oiftype ether ip6 daddr { ff02::c } udp dport 1900 accept\n";
const char lanIn[] = "    iiftype ether ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
                     "169.254.0.0/16 } accept\n"
                     "    iiftype ether ip6 saddr { fe80::/10, fc00::/7 } accept\n";

/// The match for the tunnel's device on `direction` ("oif" or "iif"): its name when known, so
/// another program's tunnel is no way out; else any layer-3 tunnel device.
QByteArray tunnelDevice(const FirewallPolicy& policy, const char* direction)
{
    // Layer-3 tunnel devices (tun, libipsec's device, xfrm interfaces) have no link layer.
    if (!isDeviceName(policy.tunnelDevice))
        return QByteArray(direction) + "type 65534";
    return QByteArray(direction) + "name \"" + policy.tunnelDevice.toLatin1() + "\"";
}

/// One rule per address family for all of `endpoints`: a set of (transport, address, port),
/// looked up at once however long a server list is.
QByteArray endpointRules(const QVector<VpnEndpoint>& endpoints)
{
    QList<QByteArray> v4;
    QList<QByteArray> v6;
    for (const VpnEndpoint& endpoint : endpoints) {
        if (endpoint.address.isNull() || endpoint.port == 0)
            continue;
        QList<QByteArray>& elements =
            endpoint.address.protocol() == QAbstractSocket::IPv4Protocol ? v4 : v6;
        const QByteArray element = (endpoint.transport == VpnEndpoint::Tcp ? "tcp . " : "udp . ") +
                                   endpoint.address.toString().toLatin1() + " . " +
                                   QByteArray::number(endpoint.port);
        if (!elements.contains(element))
            elements << element;
    }
    QByteArray text;
    if (!v4.isEmpty())
        text += "    meta l4proto . ip daddr . th dport { " + v4.join(", ") + " } accept\n";
    if (!v6.isEmpty())
        text += "    meta l4proto . ip6 daddr . th dport { " + v6.join(", ") + " } accept\n";
    return text;
}

bool throughTunnel(const FirewallPolicy& policy)
{
    return policy.state == TunnelState::Connecting || policy.state == TunnelState::Reestablishing ||
           policy.state == TunnelState::Connected;
}

/// Whether only what the policy names leaves (rather than all but IPv6 and stray DNS).
bool restricts(const FirewallPolicy& policy)
{
    return policy.blocksAll() || policy.killSwitch;
}

QByteArray outputChain(const FirewallPolicy& policy)
{
    // The state, for whoever reads the table later: a rule that only counts.
    QByteArray text =
        QByteArray("  chain output {\n"
                   "    type filter hook output priority filter - 10; policy accept;\n"
                   "    counter comment \"") +
        statePrefix + QByteArray::number(int(policy.state)) +
        "\"\n"
        "    oif \"lo\" accept\n";
    if (throughTunnel(policy))
        text += "    " + tunnelDevice(policy, "oif") + " accept\n";
    if (restricts(policy))
        text += linkUpkeepOut;
    else
        text += "    ip6 daddr { fe80::/10, ff02::/16 } accept\n"
                "    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
                "nd-neighbor-advert, nd-redirect } accept\n";
    if (throughTunnel(policy) && policy.killSwitch)
        text += endpointRules(policy.state == TunnelState::Connected
                                  ? policy.endpoints
                                  : policy.endpoints + policy.serviceEndpoints);
    // Before the local network: a resolver there must not see the lookups either.
    if (policy.tunnelResolversOnly && policy.state == TunnelState::Connected)
        text += "    udp dport 53 drop\n"
                "    tcp dport 53 drop\n";
    if (policy.allowLan)
        text += lanOut;
    text += restricts(policy) ? "    drop\n" : "    meta nfproto ipv6 drop\n";
    return text + "  }\n";
}

QByteArray inputChain(const FirewallPolicy& policy)
{
    // Declared in every state, so that a change flushes and fills chains that stay hooked.
    if (!restricts(policy))
        return "  chain input {\n"
               "    type filter hook input priority filter - 10; policy accept;\n"
               "  }\n";
    QByteArray text = "  chain input {\n"
                      "    type filter hook input priority filter - 10; policy drop;\n"
                      "    iif \"lo\" accept\n";
    if (throughTunnel(policy))
        text += "    " + tunnelDevice(policy, "iif") +
                " accept\n"
                "    ct state established,related accept\n";
    text += linkUpkeepIn;
    if (policy.allowLan)
        text += lanIn;
    return text + "  }\n";
}

QByteArray forwardChain(const FirewallPolicy& policy)
{
    QByteArray text = "  chain forward {\n"
                      "    type filter hook forward priority filter - 10; policy accept;\n";
    if (throughTunnel(policy))
        text += "    " + tunnelDevice(policy, "oif") + " accept\n";
    text += restricts(policy) ? "    drop\n" : "    meta nfproto ipv6 drop\n";
    return text + "  }\n";
}

/// The state of the table in force; none when there is no table of ours.
std::optional<TunnelState> stateInForce(NftContext& nft, QString& error)
{
    QByteArray output;
    if (!nft.hasTable(tableName, error))
        return std::nullopt;
    if (!nft.run(QByteArray("list table ") + tableName, output, error))
        return std::nullopt;
    static const QRegularExpression comment(QStringLiteral("comment \"korvane state (\\d)\""));
    const QRegularExpressionMatch match = comment.match(QString::fromLatin1(output));
    // A table of ours without a state (a damaged one) blocks at least as a cut does.
    return match.hasMatch() ? tunnelState(match.captured(1).toInt()) : TunnelState::Cut;
}

FirewallResult failed(SwitchResult result, std::optional<TunnelState> previous = std::nullopt)
{
    return {std::move(result), previous};
}

} // namespace

LinuxFirewall::LinuxFirewall() : m_nft(std::make_unique<NftContext>()) {}

LinuxFirewall::~LinuxFirewall() = default;

QByteArray LinuxFirewall::table()
{
    return tableName;
}

QByteArray LinuxFirewall::ruleset(const FirewallPolicy& policy)
{
    // Creating the table first makes the delete or the flush succeed when there is none. The
    // batch flushes and fills the chains, which stay hooked (no hook goes and comes, which costs
    // the kernel a grace period), and replaces what is in force, all of it or nothing.
    const QByteArray add = QByteArray("add table ") + tableName + "\n";
    if (policy.isOpen())
        return add + "delete table " + tableName + "\n";
    return add + "flush table " + tableName + "\n" + "table " + tableName + " {\n" +
           inputChain(policy) + forwardChain(policy) + outputChain(policy) + "}\n";
}

FirewallResult LinuxFirewall::apply(const FirewallPolicy& policy)
{
    NftContext& nft = *m_nft;
    if (!nft.isOpen())
        return failed(NftContext::unavailable());
    QString error;
    QByteArray output;
    if (!m_earlierTablesGone)
        m_earlierTablesGone = nft.run(earlierTables, output, error);
    error.clear();
    const std::optional<TunnelState> previous = stateInForce(nft, error);
    if (!error.isEmpty())
        return failed(NftContext::result(SwitchResult::Failed, error));
    // Nothing to change: an open policy with no rules in force, or rules in force to keep.
    if ((policy.isOpen() && !previous) || (policy.keepInForce && previous))
        return {NftContext::result(SwitchResult::NothingToDo), previous};
    if (!nft.run(ruleset(policy), output, error))
        return failed(NftContext::result(SwitchResult::Failed, error), previous);
    return {NftContext::result(SwitchResult::Done), previous};
}

FirewallResult LinuxFirewall::reset()
{
    return apply(FirewallPolicy());
}

} // namespace os
} // namespace korvane
