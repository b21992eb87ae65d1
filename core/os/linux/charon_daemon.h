#pragma once

#include "os/linux/child_process.h"
#include "os/linux/systemd_unit.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace korvane::os {

/// Where ESP packets are encrypted: in the kernel (XFRM), or in charon itself through a tun
/// device of its own (kernel-libipsec) where the kernel cannot hold an ESP SA.
enum class KernelIpsec
{
    Xfrm,
    LibIpsec
};

/// Whether this kernel holds ESP security associations. It asks the kernel to check an ESP SA
/// whose key cannot be valid: a kernel without ESP refuses the protocol, one with ESP refuses
/// the key, and nothing is ever installed.
bool kernelHasEsp();

/// The kernel's IPsec when `hasEsp` says the kernel holds ESP, kernel-libipsec otherwise.
KernelIpsec chooseKernelIpsec(const std::function<bool()>& hasEsp = kernelHasEsp);

/// The routing table (and the priority of its rule) of our charon's tunnel routes.
constexpr int charonRoutingTable = 19286;

/// What the configuration of our charon is made from. `runFolder` is the folder as charon sees
/// it: its own /run.
struct CharonConfig
{
    KernelIpsec kernel = KernelIpsec::LibIpsec;
    QString runFolder = QStringLiteral("/run");
};

/// The whole strongswan.conf of our charon. It includes nothing of the system's strongSwan
/// configuration, so the system's plugin settings change nothing: its own plugin list, random
/// IKE ports (a strongSwan of the user's keeps 500 and 4500), the handed-out DNS servers to our
/// updown script only (never to resolvconf or a resolver file), its VICI socket and log in its
/// run folder.
QByteArray charonConfiguration(const CharonConfig& config);

/// The updown script of our connections: it records, for each IKE SA that comes up, the DNS
/// servers the server handed out, in `dns-<IKE SA id>` of the run folder.
QByteArray charonUpdownScript(const QString& runFolder);

/// The DNS servers of a record the updown script wrote, in the server's order.
QList<QHostAddress> parseDnsRecord(const QByteArray& record);

/// Where our charon runs and what it trusts.
struct CharonDaemonSettings
{
    QString program = QStringLiteral("/usr/lib/ipsec/charon");
    /// Our folder; charon sees it as its /run, so its fixed pid file lands here and never meets
    /// the pid file of another charon on the machine.
    QString folder = QStringLiteral("/run/korvane/charon");
    /// The system's certificate authorities, each loaded as a trust anchor.
    QString caFolder = QStringLiteral("/etc/ssl/certs");
    /// The systemd unit that runs charon in a sandbox of its own, its /run our folder (the
    /// package's `korvane-charon.service`). Empty: charon is our child, in a mount namespace of
    /// its own, which needs CAP_SYS_ADMIN (a system without systemd, the lab).
    QString unit;
    int startTimeoutMs = 10000;
    int stopGraceMs = 2000;
    std::function<bool()> hasEsp = kernelHasEsp;
};

/// A charon of our own, as a desktop's network manager runs its own: started on first need,
/// with the configuration above, in a mount namespace of its own whose /run is our folder. It
/// ends with the thread that started it (the kernel sends it SIGTERM), when stopped, and at the
/// next start when a killed run left it (its record). Through a systemd unit, the unit's
/// namespace gives it our folder as /run, and the unit ends with the helper's (it is bound to
/// it). Lives in and is used from one thread.
class CharonDaemon : public QObject
{
    Q_OBJECT
public:
    explicit CharonDaemon(CharonDaemonSettings settings = {}, QObject* parent = nullptr);
    ~CharonDaemon() override;

    /// Starts charon unless it runs, and loads the trust anchors; false with the reason.
    bool ensureRunning(QString& error);
    bool isRunning() const;
    /// Stops charon (its tunnels go with it).
    void stop();
    /// Stops a charon a killed run of ours left behind.
    void stopLeftover();

    QString socketPath() const;
    /// The updown script as charon sees it.
    QString updownPath() const;
    /// The DNS record of the IKE SA `ikeId`, as we see it.
    QString dnsRecordPath(const QByteArray& ikeId) const;
    KernelIpsec kernel() const { return m_kernel; }

private:
    bool writeFiles(QString& error);
    bool waitForSocket(QString& error);
    bool loadAuthorities(QString& error);
    /// Whether charon ended before it opened its socket, and how.
    bool endedAtStart(QString& how);

    CharonDaemonSettings m_settings;
    KernelIpsec m_kernel = KernelIpsec::LibIpsec;
    std::unique_ptr<QProcess> m_process;
    /// Set when charon runs as a unit; `m_unitStarted` while this run started it.
    std::unique_ptr<SystemdUnit> m_unit;
    bool m_unitStarted = false;
    ChildRecord m_record;
};

} // namespace korvane::os
