#pragma once

#include "os/resolver_config.h"

#include <QDBusConnection>
#include <QJsonObject>
#include <QMap>

namespace korvane {
namespace os {

/// The tunnel's resolvers through NetworkManager, where NetworkManager writes the system's
/// resolver file itself (or hands it to resolvconf): the file is its, and it rewrites it at every
/// DHCP renewal, so a file of ours would be replaced within seconds, and a sandbox that lets us
/// write only the file we started with cannot follow its rename.
///
/// So NetworkManager is told instead, over D-Bus: every connection that gives the system name
/// servers gets the tunnel's servers and ignores the ones DHCP and router advertisements hand out,
/// through `Reapply` of its applied settings. That change lives only in NetworkManager's memory:
/// a reboot, a restart of NetworkManager or a reconnect of the device drops it, and what each
/// device had before is on record (written before any change), so `restore` puts back exactly
/// what it took, and only where our values are still in force.
class NetworkManagerDns : public ResolverConfig
{
public:
    static constexpr int CALL_TIMEOUT_MS = 5000;

    /// `record` holds each device's resolver settings as they were before ours.
    NetworkManagerDns(QDBusConnection bus, QString record);

    /// Whether NetworkManager runs on `bus` and writes the system's resolver file.
    static bool managesResolvConf(const QDBusConnection& bus);

    bool useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                            QString& error) override;
    bool restore(bool& changed, QString& error) override;
    /// A device that connected (again) while the tunnel is up, with name servers of its own, is
    /// given the tunnel's.
    bool keepTunnelResolvers(bool& rewritten, QString& error) override;

private:
    /// The interfaces whose connections give the system name servers now, with those servers.
    bool dnsSources(QMap<QString, QStringList>& sources, QString& error);
    /// Gives the connection on `interface` the servers in force, its earlier settings on
    /// record first.
    bool takeOver(const QString& interface, QJsonObject& record, QString& error);
    /// Waits until NetworkManager names no server but the tunnel's, bounded in time.
    bool waitUntilInForce(QString& error);
    bool readRecord(QJsonObject& record, QString& error) const;
    bool writeRecord(const QJsonObject& record, QString& error) const;

    QDBusConnection m_bus;
    QString m_record;
    /// The tunnel's device and servers while they are in force.
    QString m_tunnel;
    QList<QHostAddress> m_inForce;
};

} // namespace os
} // namespace korvane
