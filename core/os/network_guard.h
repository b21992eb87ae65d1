#pragma once

#include "os/network_switch.h"

#include <QHostAddress>
#include <QVector>

namespace korvane {
namespace os {

/// One way to a VPN server: its address, port and transport.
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

/// What may leave the machine's physical interfaces while a tunnel is up. Loopback, the tunnel's
/// own device, IPv6 link-local traffic and neighbour discovery always may.
struct GuardPolicy
{
    /// The tunnel's own device ("tun0"), the only one that carries traffic past the rules; when
    /// it is not known (empty or not a device name), any layer-3 tunnel device does.
    QString tunnelDevice;
    /// No other IPv6 packet leaves: the tunnel carries IPv4 only.
    bool blockIpv6 = true;
    /// The kill switch is armed: besides the above only DHCP and `endpoints` may leave.
    bool armed = false;
    QVector<VpnEndpoint> endpoints;
    /// The tunnel's resolvers are in force: no DNS query leaves beside the tunnel, so a resolver
    /// configuration replaced under us (a DHCP client renaming its file into place) cannot send
    /// lookups to the local network.
    bool tunnelResolversOnly = false;
};

/// Whether `name` can be a network device's name: 1 to 15 letters, digits, '_', '.' or '-'.
bool isDeviceName(const QString& name);

/// Rules that keep traffic inside the tunnel. They outlive the process, like the cut, so the
/// next start can lift rules a crash left behind. Never touches anything but its own rules.
class NetworkGuard
{
public:
    virtual ~NetworkGuard() = default;

    /// Puts `policy` in place in one step, replacing the one in place.
    virtual SwitchResult apply(const GuardPolicy& policy) = 0;
    /// Lifts the rules; NothingToDo when none are in place.
    virtual SwitchResult lift() = 0;
    /// Whether rules of ours are in place, even ones a crashed process left.
    virtual bool isInPlace() = 0;
};

} // namespace os
} // namespace korvane
