#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

namespace korvane {

/// The DNS servers a VPN server handed out for its tunnel, and the tunnel's device.
struct TunnelResolvers
{
    /// The tunnel device's system name ("tun0"); empty when it is not known.
    QString device;
    /// In the server's order of preference; empty when the server handed out none.
    QList<QHostAddress> servers;

    /// The DNS servers the OpenVPN client reports as pushed by its server (`dns server N address
    /// …`, which takes precedence, else `dhcp-option DNS`/`DNS6`), and the device it opened.
    static TunnelResolvers fromOpenVpnOutput(const QString& output);
};

} // namespace korvane
