#pragma once

#include "os/linux/resolved_types.h"
#include "os/resolver_config.h"

#include <QDBusConnection>
#include <QMap>

namespace korvane {
namespace os {

/// The tunnel's resolvers through systemd-resolved, over D-Bus: the servers on the tunnel's
/// link, the routing domain "~." there, and the link made a default route for lookups.
///
/// resolved sends a name to the links whose domain matches most of it, and to all of them
/// where two match alike: a link's own domain ("lan.test") would draw its names away from "~.",
/// and the same domain on the tunnel would only share them. So while the tunnel is up, every
/// other link's domains are taken off it and kept on record; the tunnel takes their search
/// domains as its own, so that short names still expand. They go back when the tunnel goes,
/// onto each link that still has none.
///
/// resolved forgets a link's settings when the link goes; what outlives a killed run (a
/// daemon's device, the other links' domains) is on record, so that the next start reverts it.
class ResolvedLinkDns : public ResolverConfig
{
public:
    static constexpr int CALL_TIMEOUT_MS = 5000;

    /// `record` holds the link we configured and the domains we took off others while in force.
    ResolvedLinkDns(QDBusConnection bus, QString record);

    /// Whether resolved answers on `bus`.
    static bool isRunning(const QDBusConnection& bus);

    bool useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                            QString& error) override;
    bool restore(bool& changed, QString& error) override;
    /// Domains a link got back while the tunnel is up (a DHCP renewal) are taken off again.
    bool keepTunnelResolvers(bool& rewritten, QString& error) override;

private:
    /// Domains by link index.
    using LinkDomains = QMap<int, QList<ResolvedDomain>>;

    struct Record
    {
        QString device;
        /// The domains taken off each link, with the link's name when they were.
        LinkDomains taken;
        QMap<int, QString> names;
    };

    bool call(const char* method, const QList<QVariant>& arguments, QString& error);
    /// Every link's domains as resolved has them; the global ones are not a link's.
    bool linkDomains(LinkDomains& domains, QString& error);
    /// Takes the domains of links other than the tunnel's off them, on record first, and gives
    /// the tunnel "~." and their search domains.
    bool takeOthersDomains(int tunnel, Record& record, QString& error);
    bool readRecord(Record& record, QString& error) const;
    bool writeRecord(const Record& record, QString& error) const;

    QDBusConnection m_bus;
    QString m_record;
    /// The tunnel's device while its resolvers are in force.
    QString m_inForce;
};

} // namespace os
} // namespace korvane
