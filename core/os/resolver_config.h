#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

namespace korvane {
namespace os {

/// The system's name resolution while a tunnel is up.
///
/// Contract:
/// - `useTunnelResolvers` makes `servers` the only resolvers of the machine, for every name,
///   reached through the tunnel device `device` (its system name, "tun0"). `servers` is not
///   empty. A second call while the first is in force replaces it.
/// - Whatever configuration it replaced is kept where a crash cannot lose it, before anything
///   changes. `restore` puts it back, whether this run or an earlier run that was killed
///   changed it; `changed` tells whether something of ours was still in force and is undone
///   now (a link that went took its settings with it; a file already back needs no write).
///   With nothing to put back it changes nothing.
/// - Both take typed values only and report failures as values; neither throws. One caller at
///   a time.
class ResolverConfig
{
public:
    virtual ~ResolverConfig() = default;

    virtual bool useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                                    QString& error) = 0;
    virtual bool restore(bool& changed, QString& error) = 0;
    /// While the tunnel's resolvers are in force: when something else (a DHCP client) rewrote
    /// the configuration, what it wrote becomes what `restore` puts back, and the tunnel's
    /// resolvers are put in force again; `rewritten` tells whether that happened. Where
    /// nothing else can rewrite it, or another party looks after it, there is nothing to do.
    virtual bool keepTunnelResolvers(bool& rewritten, QString& error)
    {
        Q_UNUSED(error)
        rewritten = false;
        return true;
    }
};

} // namespace os
} // namespace korvane
