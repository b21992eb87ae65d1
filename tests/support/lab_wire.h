#pragma once

// What left the lab client's uplink, as the lab's wire counters saw it (`lab wire`), and the
// rules of what may leave in each state of the program. A leak test resets the counters, acts,
// reads them and asks which flows no rule of the state allows. See tests/support/README.md.

#include "support/lab_fixture.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace korvane::test {

/// One destination the client sent to since the last reset, with its packet count.
struct WireFlow
{
    /// "udp", "tcp", "icmp", "ipv6-icmp", "arp", ...
    QString protocol;
    /// The destination address; "-" for ARP.
    QString address;
    /// The destination port; "-" where the protocol has none.
    QString port;
    qint64 packets = 0;

    /// "udp 198.18.2.2 1194 (12 packets)".
    QString text() const;
};

/// A kind of traffic that may leave. Empty fields match anything; an address ending in '*'
/// matches by prefix.
struct WireRule
{
    QString protocol;
    QString address;
    QString port;

    bool matches(const WireFlow& flow) const;
};

/// The lab's wire counters, for the lab this process runs in (LabEnv::current()).
class LabWire
{
public:
    explicit LabWire(const LabEnv& env = LabEnv::current());
    /// Clears the counters; false (see error()) when the lab did not answer.
    bool reset();
    /// What left since the last reset; false (see error()) when the counters cannot be read.
    bool read(QList<WireFlow>& flows);
    QString error() const { return lastError; }

private:
    LabEnv env;
    QString lastError;
};

/// What may leave the client in each state, for one protocol of the lab's VPN server:
/// "udp", "tcp" (OpenVPN) or "ikev2".
namespace leak_policy {

/// The lab's name of a protocol ("udp", "tcp", "ikev2"), as its commands and rules take it.
QString protocolWord(int protocol);
/// Housekeeping that may always leave: ARP, IPv6 neighbour discovery and multicast listener
/// reports (ICMPv6 to link-local, multicast and the router's address), DHCP.
QList<WireRule> housekeeping(const LabEnv& env);
/// The tunnel's own traffic: its transport to the VPN server's address and port (the first
/// rule), and ICMP errors about the server's own packets.
QList<WireRule> tunnel(const LabEnv& env, const QString& protocol);
/// The service's requests (the subscriber service, the public-IP service, the reachability
/// probe of the web site, plain http where the site's address is http), lookups of their names
/// through the system resolver, and the VPN server's handshake.
QList<WireRule> connecting(const LabEnv& env, const QString& protocol);
/// Only the tunnel's traffic to the VPN server.
QList<WireRule> connected(const LabEnv& env, const QString& protocol);

} // namespace leak_policy

/// What other programs of the client try while the tunnel is up, each bounded to a few seconds.
namespace lab_probe {

/// Whether the lab's IPv6 host outside the tunnel answers one of three echo requests.
bool pingsV6Host(const LabEnv& env);
/// Whether the lab's IPv6 host outside the tunnel answers a web request.
bool fetchesFromV6Host(const LabEnv& env);
/// The IPv4 address the system resolver gives for `name`; empty when it gave none.
QString lookUp(const QString& name);
/// Whether the resolver at `address` answers one of three questions asked of it directly, as a
/// program does that reads a resolver configuration replaced under the tunnel.
bool resolverAnswers(const QString& address);

} // namespace lab_probe

/// The flows no rule allows, as text, in the order read.
QStringList disallowed(const QList<WireFlow>& flows, const QList<WireRule>& allowed);
/// Whether any flow matches the rule.
bool seen(const QList<WireFlow>& flows, const WireRule& rule);

} // namespace korvane::test
