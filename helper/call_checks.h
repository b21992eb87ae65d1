#pragma once

#include "os/network_guard.h"
#include "os/routes.h"

#include <QHostAddress>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>

/// The helper's own checks of what a caller hands it: each gives the reason a value is refused,
/// or an empty text when it passes. The helper never trusts the interface's checks.
namespace korvane::helper::call_checks {

/// Whether the interface with this index is a tunnel device (a point-to-point device without
/// link-layer addresses, as tun devices and charon's libipsec device are).
using TunnelDeviceTest = std::function<bool(quint32 interfaceIndex)>;

/// The system's answer for `interfaceIndex`.
bool isTunnelDevice(quint32 interfaceIndex);

/// A tunnel route is one half of the split default route (0.0.0.0/1, 128.0.0.0/1, ::/1,
/// 8000::/1), on-link (no gateway) through a tunnel device.
QString tunnelRoute(const os::RouteRow& row, const TunnelDeviceTest& isTunnel);
/// An entry name as the dial-up layer takes it.
QString entryName(const QString& name);
/// The values an IKEv2 entry is written from.
QString entryValues(const QString& name, const QString& host, const QString& user);
/// The values of a dial.
QString dialValues(const QString& name, const QString& user, const QString& password);
/// A guard policy: every endpoint a plain unicast address (no scope, which would reach the rule
/// text), a port in 1-65535, and no more endpoints than a server list holds.
QString guardPolicy(const os::GuardPolicy& policy);
/// The tunnel's resolvers: `device` one of `ours` (the devices the helper's own tunnels
/// brought up) and still a tunnel device, `servers` a few plain unicast addresses.
QString tunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                        const QSet<QString>& ours, const TunnelDeviceTest& isTunnel);

} // namespace korvane::helper::call_checks
