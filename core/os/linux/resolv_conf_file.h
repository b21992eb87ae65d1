#pragma once

#include "os/resolver_config.h"

namespace korvane {
namespace os {

/// Where the resolver file and the copy of the original live.
struct ResolvConfPaths
{
    QString file = QStringLiteral("/etc/resolv.conf");
    /// The original, kept aside while ours is in place. It outlives the run (and a reboot), so
    /// the next start puts back what a killed run left.
    QString saved = QStringLiteral("/var/lib/korvane/resolv.conf.saved");
    /// A oneshot unit that copies `handoff` into the file, for when the file is on a read-only
    /// mount here; none by default.
    QString writerUnit = QString();
    QString handoff = QStringLiteral("/run/korvane/resolv.conf.next");

    /// The defaults: the file from `KORVANE_RESOLV_CONF` and the copy in the folder
    /// `KORVANE_STATE_DIR` when they are set (the lab gives every client namespace its own), and
    /// the writer unit from `KORVANE_RESOLV_CONF_UNIT`.
    static ResolvConfPaths fromEnvironment();
};

/// The tunnel's resolvers through /etc/resolv.conf, for systems without a resolver service: the
/// file is replaced for the tunnel's lifetime. The original (a file, a symbolic link, or
/// nothing) is first copied aside atomically; ours replaces the file atomically too, or is
/// written in place where the file is a mount point (a container's or a namespace's), or by the
/// writer unit where this process sees it read-only.
class ResolvConfFile : public ResolverConfig
{
public:
    explicit ResolvConfFile(ResolvConfPaths paths = ResolvConfPaths::fromEnvironment());

    bool useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                            QString& error) override;
    bool restore(bool& changed, QString& error) override;
    bool keepTunnelResolvers(bool& rewritten, QString& error) override;

    /// The file's text naming `servers` (at most the three the C library reads).
    static QByteArray render(const QList<QHostAddress>& servers);
    /// Whether an original is kept aside.
    bool hasSaved() const;

private:
    /// Puts `bytes` in place of the file.
    bool writeFile(const QByteArray& bytes, QString& error);
    /// Has the writer unit copy `bytes` into the file, and waits until it holds them.
    bool writeThroughUnit(const QByteArray& bytes, QString& error);
    bool saveOriginal(QString& error);
    /// Keeps what is at the file's path now as the original, replacing any copy kept before.
    bool keepCurrentAside(QString& error);
    /// Records that there was no file, in place of any copy kept before.
    bool markAbsent(QString& error);
    /// Puts the kept original in place of the file: a copy, a link, or no file.
    bool putSavedBack(QString& error);
    /// Whether the file is already what was kept aside as the original.
    bool holdsSaved() const;
    /// Whether the file is ours, apart from lines a tunnel daemon adds for its tunnel.
    bool holdsOurs() const;
    /// Whether something not written by any run of ours is at the file's path.
    bool holdsOthers() const;
    QString absentMarker() const;

    ResolvConfPaths m_paths;
    /// The servers this run put in force; empty while none are.
    QList<QHostAddress> m_inForce;
};

} // namespace os
} // namespace korvane
