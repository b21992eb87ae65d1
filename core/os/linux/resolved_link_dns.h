#pragma once

#include "os/resolver_config.h"

#include <QDBusConnection>

namespace korvane {
namespace os {

/// The tunnel's resolvers through systemd-resolved, over D-Bus: the servers on the tunnel's
/// link, the routing domain "~." there so that every lookup goes to them and to no other link,
/// and the link made a default route for lookups. resolved forgets a link's settings when the
/// link goes; a link that outlives a killed run (a daemon's device) is on record, so that the
/// next start reverts it.
class ResolvedLinkDns : public ResolverConfig
{
public:
    static constexpr int CALL_TIMEOUT_MS = 5000;

    /// `record` holds the name of the link we configured while it is configured.
    ResolvedLinkDns(QDBusConnection bus, QString record);

    /// Whether resolved answers on `bus`.
    static bool isRunning(const QDBusConnection& bus);

    bool useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                            QString& error) override;
    bool restore(bool& changed, QString& error) override;

private:
    bool call(const char* method, const QList<QVariant>& arguments, QString& error);
    bool writeRecord(const QString& device, QString& error);

    QDBusConnection m_bus;
    QString m_record;
};

} // namespace os
} // namespace korvane
