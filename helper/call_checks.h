#pragma once

#include "os/firewall.h"
#include "os/routes.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QVector>

#include <functional>

/// The helper's own checks of what a caller hands it: each gives the reason a value is refused,
/// or an empty text when it passes. The helper never trusts the interface's checks.
namespace korvane::helper::call_checks {

/// Whether the interface with this index is a tunnel device (a point-to-point device without
/// link-layer addresses, as tun devices and charon's libipsec device are).
using TunnelDeviceTest = std::function<bool(quint32 interfaceIndex)>;

/// The system's answer for `interfaceIndex`.
bool isTunnelDevice(quint32 interfaceIndex);

/// A tunnel device the helper brought up itself (its OpenVPN's, or its dial's), by the name
/// and index it had then: a device of that name made later by anyone else has another index.
struct OwnDevice
{
    QString name;
    quint32 index = 0;
};
using OwnDevices = QVector<OwnDevice>;

/// The index of the device through which the kernel sends packets to an address, or 0 when it
/// has no such route or keeps the address for itself (one of this machine's own).
using RouteLookup = std::function<quint32(const QHostAddress& address)>;

/// The system's answer for `address`.
quint32 deviceTowards(const QHostAddress& address);

/// The device named `device` is one of `ours` and still a tunnel device. Every call that names
/// the tunnel's device (routes, resolvers, the kill switch's rules; OpenVPN's and IKEv2's
/// alike) passes this one check.
QString ownDevice(const QString& device, const OwnDevices& ours, const TunnelDeviceTest& isTunnel);
/// The same for the device with `interfaceIndex`.
QString ownDevice(quint32 interfaceIndex, const OwnDevices& ours, const TunnelDeviceTest& isTunnel);

/// A tunnel route is one half of the split default route (0.0.0.0/1, 128.0.0.0/1, ::/1,
/// 8000::/1), on-link (no gateway) through a tunnel device of `ours`.
QString tunnelRoute(const os::RouteRow& row, const OwnDevices& ours,
                    const TunnelDeviceTest& isTunnel);
/// An entry name as the dial-up layer takes it.
QString entryName(const QString& name);
/// The values an IKEv2 entry is written from.
QString entryValues(const QString& name, const QString& host, const QString& user);
/// The values of a dial.
QString dialValues(const QString& name, const QString& user, const QString& password);
/// A firewall policy: the tunnel device, when named, one of `ours`; every endpoint a plain
/// unicast address (no scope, which would reach the rule text), a port in 1-65535, and no more
/// endpoints than a server list holds.
QString firewallPolicy(const os::FirewallPolicy& policy, const OwnDevices& ours,
                       const TunnelDeviceTest& isTunnel);
/// The tunnel's resolvers: `device` one of `ours`, `servers` a few plain unicast addresses
/// that the kernel reaches through `device` (so none on the local network, and none of this
/// machine's own).
QString tunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                        const OwnDevices& ours, const TunnelDeviceTest& isTunnel,
                        const RouteLookup& towards);

} // namespace korvane::helper::call_checks
