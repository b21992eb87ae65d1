#include "linux_resolver_config.h"

#include "network_manager_dns.h"
#include "resolved_link_dns.h"

#include <QFile>
#include <QFileInfo>

namespace korvane {
namespace os {

namespace {

/// resolved's stub listener, and the folder of the files it writes for the C library.
const char* const STUB_LINE = "nameserver 127.0.0.53";
const char* const RESOLVED_FOLDER = "/run/systemd/resolve/";

/// Whether the C library asks resolved: the file is one of resolved's, or names its stub.
bool asksResolved(const QString& resolvConf)
{
    if (QFileInfo(resolvConf).canonicalFilePath().startsWith(QLatin1String(RESOLVED_FOLDER)))
        return true;
    QFile file(resolvConf);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.simplified() == STUB_LINE)
            return true;
    }
    return false;
}

class SystemResolverConfig : public ResolverConfig
{
public:
    SystemResolverConfig(const ResolvConfPaths& paths, const QDBusConnection& bus)
        : m_paths(paths), m_bus(bus), m_file(paths),
          m_resolved(bus, QFileInfo(paths.saved).absolutePath() + QStringLiteral("/resolved-link")),
          m_networkManager(bus, QFileInfo(paths.saved).absolutePath() +
                                    QStringLiteral("/network-manager.json"))
    {
    }

    bool useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                            QString& error) override
    {
        if (ResolvedLinkDns::isRunning(m_bus) && asksResolved(m_paths.file))
            m_inForce = &m_resolved;
        // The file's writer is told, rather than raced at each of its rewrites.
        else if (NetworkManagerDns::managesResolvConf(m_bus))
            m_inForce = &m_networkManager;
        else
            m_inForce = &m_file;
        return m_inForce->useTunnelResolvers(device, servers, error);
    }

    bool restore(bool& changed, QString& error) override
    {
        m_inForce = &m_file;
        bool fileChanged = false;
        bool linkChanged = false;
        bool managerChanged = false;
        QString linkError;
        QString managerError;
        const bool fileRestored = m_file.restore(fileChanged, error);
        // A link on record needs resolved; without it there is nothing it could still apply.
        const bool linkRestored =
            !ResolvedLinkDns::isRunning(m_bus) || m_resolved.restore(linkChanged, linkError);
        const bool managerRestored = m_networkManager.restore(managerChanged, managerError);
        for (const QString& failure : {linkError, managerError}) {
            if (!failure.isEmpty())
                error = error.isEmpty() ? failure : error + QStringLiteral("; ") + failure;
        }
        changed = fileChanged || linkChanged || managerChanged;
        return fileRestored && linkRestored && managerRestored;
    }

    bool keepTunnelResolvers(bool& rewritten, QString& error) override
    {
        // A link's or a connection's manager may give it its own servers or domains back (a
        // DHCP renewal, a reconnect), and a DHCP client may rewrite the file.
        return m_inForce->keepTunnelResolvers(rewritten, error);
    }

    bool outOfReach() const override { return m_file.outOfReach(); }

private:
    ResolvConfPaths m_paths;
    QDBusConnection m_bus;
    ResolvConfFile m_file;
    ResolvedLinkDns m_resolved;
    NetworkManagerDns m_networkManager;
    /// The one that holds the tunnel's resolvers; the file while none does.
    ResolverConfig* m_inForce = &m_file;
};

} // namespace

std::unique_ptr<ResolverConfig> makeResolverConfig(const ResolvConfPaths& paths,
                                                   const QDBusConnection& bus)
{
    return std::unique_ptr<ResolverConfig>(new SystemResolverConfig(paths, bus));
}

std::unique_ptr<ResolverConfig> systemResolverConfig()
{
    return makeResolverConfig(ResolvConfPaths::fromEnvironment(), QDBusConnection::systemBus());
}

} // namespace os
} // namespace korvane
