#include "linux_resolver_config.h"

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
          m_resolved(bus, QFileInfo(paths.saved).absolutePath() + QStringLiteral("/resolved-link"))
    {
    }

    bool useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                            QString& error) override
    {
        m_throughResolved = ResolvedLinkDns::isRunning(m_bus) && asksResolved(m_paths.file);
        if (m_throughResolved)
            return m_resolved.useTunnelResolvers(device, servers, error);
        return m_file.useTunnelResolvers(device, servers, error);
    }

    bool restore(bool& changed, QString& error) override
    {
        m_throughResolved = false;
        bool fileChanged = false;
        bool linkChanged = false;
        QString linkError;
        const bool fileRestored = m_file.restore(fileChanged, error);
        // A link on record needs resolved; without it there is nothing it could still apply.
        const bool linkRestored =
            !ResolvedLinkDns::isRunning(m_bus) || m_resolved.restore(linkChanged, linkError);
        if (!linkRestored)
            error = error.isEmpty() ? linkError : error + QStringLiteral("; ") + linkError;
        changed = fileChanged || linkChanged;
        return fileRestored && linkRestored;
    }

    bool keepTunnelResolvers(bool& rewritten, QString& error) override
    {
        // Under resolved, a link's manager may give it its domains back (a DHCP renewal).
        if (m_throughResolved)
            return m_resolved.keepTunnelResolvers(rewritten, error);
        return m_file.keepTunnelResolvers(rewritten, error);
    }

private:
    ResolvConfPaths m_paths;
    QDBusConnection m_bus;
    ResolvConfFile m_file;
    ResolvedLinkDns m_resolved;
    /// Whether the tunnel's resolvers in force are resolved's.
    bool m_throughResolved = false;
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
