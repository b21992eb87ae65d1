#pragma once

#include <QHostAddress>
#include <QString>
#include <QVector>

#include <optional>

namespace korvane {
namespace os {

/// What one pass of the firewall did.
struct SwitchResult
{
    enum Outcome
    {
        /// The pass changed the machine's network.
        Done,
        /// Nothing was there to change.
        NothingToDo,
        /// The firewall itself could not be reached; `code` tells why.
        Unavailable,
        /// The firewall refused the change; `detail` tells why.
        Failed,
    };
    Outcome outcome = Failed;
    int code = 0;
    QString detail;
};

/// One way to a VPN server (or to the service): its address, port and transport.
struct VpnEndpoint
{
    enum Transport
    {
        Udp,
        Tcp
    };
    QHostAddress address;
    quint16 port = 0;
    Transport transport = Udp;

    bool operator==(const VpnEndpoint& other) const
    {
        return address == other.address && port == other.port && transport == other.transport;
    }
};

/// The tunnel's state, as far as the firewall cares.
enum class TunnelState
{
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Reestablishing = 3,
    /// The kill switch cut the network after a break.
    Cut = 4,
    /// The last connect failed.
    Error = 5,
};

/// Everything the firewall needs to know to decide what may leave the machine: the tunnel's
/// state and what may pass in it. One value replaces the one in force whole.
struct FirewallPolicy
{
    TunnelState state = TunnelState::Disconnected;
    /// While connecting, re-establishing and connected only the endpoints (and the tunnel) pass.
    bool killSwitch = false;
    /// Disconnected and error block everything but loopback, DHCP and neighbour discovery.
    bool lockdown = false;
    /// Wherever something is blocked, the private and link-local ranges and mDNS/SSDP of the
    /// physical links still pass.
    bool allowLan = false;
    /// The tunnel's own device ("tun0"), the only one that carries traffic past the rules while
    /// connected; when it is not known (empty), any layer-3 tunnel device does.
    QString tunnelDevice;
    /// The chosen VPN server's endpoints.
    QVector<VpnEndpoint> endpoints;
    /// What the connect's own requests need beside the server: the service and, for host names,
    /// the resolvers. Only while connecting or re-establishing.
    QVector<VpnEndpoint> serviceEndpoints;
    /// The tunnel's resolvers are in force: no DNS query leaves beside the tunnel, so a resolver
    /// configuration replaced under us cannot send lookups to the local network.
    bool tunnelResolversOnly = false;
    /// Rules of ours already in force stay as they are (the answer tells their state); only
    /// where none are is this policy put in force. For a process that does not know yet what
    /// an earlier one left.
    bool keepInForce = false;

    bool operator==(const FirewallPolicy& other) const;
    /// Whether the policy lets everything pass: no rules of ours are needed for it.
    bool isOpen() const;
    /// Whether only loopback, DHCP, neighbour discovery (and the local network when allowed)
    /// pass.
    bool blocksAll() const;
};

/// What one pass did, and the state of the policy that was in force before it (none when no
/// rules of ours were).
struct FirewallResult
{
    SwitchResult result;
    std::optional<TunnelState> previous;
};

/// Whether `name` can be a network device's name: 1 to 15 letters, digits, '_', '.' or '-'.
bool isDeviceName(const QString& name);
/// The state's number as it travels and is stored; none for a number that names no state.
std::optional<TunnelState> tunnelState(int number);

/// The machine's firewall: one policy in force at a time, put in place in one step, so there is
/// never a moment with no rules or with two sets of them. The rules outlive the process, so a
/// cut or a lockdown stays until the user acts. Never touches anything but its own rules.
class Firewall
{
public:
    virtual ~Firewall() = default;

    /// Puts `policy` in force in one step; an open policy leaves no rules of ours.
    virtual FirewallResult apply(const FirewallPolicy& policy) = 0;
    /// Lifts every rule of ours; NothingToDo when none were in force.
    virtual FirewallResult reset() = 0;
};

} // namespace os
} // namespace korvane
