#pragma once

#include "call_checks.h"
#include "firewall_store.h"
#include "os/firewall.h"
#include "os/ike_dialer.h"
#include "os/resolver_config.h"
#include "os/routes.h"
#include "session_record.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class QDBusServiceWatcher;

namespace korvane::os {
class LinuxOpenVpnProcess;
}

namespace korvane::helper {

class CallerGate;
class UpdateInstaller;

/// Where the helper keeps its records and finds its programs, and how long it waits.
struct HelperSettings
{
    /// Records of what the helper changed, for the next start after a crash.
    QString runtimeDir = QStringLiteral("/run/korvane");
    /// The OpenVPN program.
    QString openVpnProgram = QStringLiteral("/usr/sbin/openvpn");
    /// How long OpenVPN gets to take its tunnel down when asked to stop.
    int stopGraceMs = 5000;
    /// The same when the client has left: the whole tunnel must be gone within 2 s.
    int departureGraceMs = 1000;
    /// How often the resolver configuration is looked at while the tunnel's is in force: a
    /// DHCP client may rewrite it meanwhile.
    int resolverWatchMs = 2000;
    /// The policy that holds without a tunnel (lockdown, a cut), kept through restarts and
    /// reboots.
    QString firewallStore = FirewallStore::defaultPath();
};

/// The privileged acts the helper performs, each a facility of the platform layer.
struct HelperFacilities
{
    /// The cut, the tunnel's rules, lockdown: one policy at a time.
    std::unique_ptr<os::Firewall> firewall;
    std::unique_ptr<os::ResolverConfig> resolverConfig;
    std::unique_ptr<os::Routes> routes;
    std::unique_ptr<os::IIkeDialer> dialer;
};

/// The object the helper serves on the system bus (com.korvane.Helper1). Every call passes the
/// caller gate (bounded, and authorized by polkit for its caller); the first authorized caller
/// controls the tunnel until it leaves the bus, and every other one is refused. When the
/// controlling client leaves, the tunnel goes down (OpenVPN, IKEv2 entries, tunnel routes), the
/// resolvers are put back and the firewall goes to its resting policy (lockdown when it is on),
/// unless the kill switch's rules are in force; a cut of the network stays, and so do those rules:
/// the interface's next start decides on both. While the tunnel's resolvers are in force the helper
/// puts them back whenever something else rewrites the configuration, keeping what was written as
/// the configuration to restore. When the configuration was replaced by a file the helper's sandbox
/// does not let it write, the helper asks to end as soon as nothing of the tunnel is left, so that
/// the bus starts one that may write the new file.
///
/// Its interfaces are adaptors generated from com.korvane.Helper1.xml, which call the methods
/// below. Each method answers its call itself, once the caller is admitted (a delayed reply):
/// the value it returns is never sent.
class HelperService : public QObject, protected QDBusContext
{
    Q_OBJECT

public:
    /// Serves `bus`; asks the bus and polkit about its callers on `queries`, a connection whose
    /// answers do not queue behind a flood of calls.
    HelperService(QDBusConnection bus, QDBusConnection queries, HelperSettings settings,
                  HelperFacilities facilities, QObject* parent = nullptr);
    ~HelperService() override;

    /// Undoes what a helper that was killed left behind: its OpenVPN client, routes, dial-up
    /// entries, the resolvers and the tunnel's rules. The stored resting policy (lockdown, a
    /// cut) goes back in force.
    void clearLeftovers();
    /// Takes the tunnel down as when the client leaves (the helper is asked to stop, or loses
    /// its bus).
    void tearDown();

    // com.korvane.Helper1.Tunnel
    void Authorize();
    void StartOpenVpn(const QString& configText);
    void StopOpenVpn();
    void AddTunnelRoute(const korvane::os::RouteRow& route);
    void DeleteTunnelRoute(const korvane::os::RouteRow& route);
    // com.korvane.Helper1.Firewall
    /// Puts the policy in force and keeps its resting part; answers whether anything changed
    /// and the state in force before (-1: none).
    bool ApplyFirewall(const korvane::os::FirewallPolicy& policy, int& previous);
    /// Lifts every rule of ours, lockdown included, and forgets the stored policy.
    bool ResetFirewall(int& previous);
    // com.korvane.Helper1.Resolver
    void UseTunnelResolvers(const QString& device, const QStringList& servers);
    bool RestoreResolvers();
    // com.korvane.Helper1.DialUp
    void IkeWriteEntry(const QString& entryName, int kind, const QString& host,
                       const QString& user);
    QString IkeDial(const QString& entryName, const QString& user, const QString& password,
                    QStringList& dnsServers);
    bool IkeIsConnected(const QString& entryName);
    void IkeHangUp(const QString& entryName);
    void IkeDeleteEntry(const QString& entryName);
    // com.korvane.Helper1.Update: the update's install, under an action of its own; it claims
    // no tunnel.
    QString InstallUpdate(const QDBusUnixFileDescriptor& package, const QByteArray& signature);
    QString UpdateOutcome(QString& version, QString& reason);

private:
    /// One act on behalf of an authorized caller; it answers the call itself, or returns the
    /// answer.
    using Act = std::function<QDBusMessage(const QDBusMessage& call)>;

    void serve(Act act);
    bool claim(const QString& client);
    void clientLeft(const QString& client);
    template <typename Signal> void signalClient(Signal signal, const QVariantList& arguments);
    void dropEntry(const QString& entryName);
    /// Stops OpenVPN and removes the device the helper made for it.
    void stopOpenVpn(int graceMs);
    void removeDevice(const QString& device);
    /// The tunnel devices the helper made or its dials brought up.
    call_checks::OwnDevices ownDevices() const;
    /// Puts the tunnel's resolvers back when something else rewrote the configuration.
    void keepTunnelResolvers();
    bool restoreResolvers(bool& changed, QString& error);
    void restoreResolvers();
    /// Puts `policy` in force and stores its resting part; logs a failure.
    os::FirewallResult enforce(const os::FirewallPolicy& policy);
    /// Puts the stored resting policy in force, or lifts every rule when none is stored.
    void enforceStored();

    QDBusConnection m_bus;
    QDBusConnection m_queries;
    HelperSettings m_settings;
    HelperFacilities m_os;
    CallerGate* m_gate;
    /// The update's own action: an administrator's password may be asked for.
    CallerGate* m_updateGate;
    std::unique_ptr<os::LinuxOpenVpnProcess> m_openVpn;
    QDBusServiceWatcher* m_watcher;
    SessionRecord m_record;
    /// The unique bus name of the controlling client; empty when none.
    QString m_client;
    /// Counts departures, so an act that ends after its client left is undone.
    quint64 m_session = 0;
    /// The device the helper made for its OpenVPN; empty when none.
    call_checks::OwnDevice m_openVpnDevice;
    /// The devices the helper's dials brought up.
    call_checks::OwnDevices m_dialledDevices;
    /// The policy in force as this helper last put it.
    os::FirewallPolicy m_firewallPolicy;
    FirewallStore m_firewallStore;
    /// Runs while the tunnel's resolvers are in force.
    QTimer m_resolverWatch;
    /// Why the tunnel's resolvers could not be put back at the last look; empty when they were.
    QString m_keepFailure;
    UpdateInstaller* m_updates;
};

} // namespace korvane::helper
