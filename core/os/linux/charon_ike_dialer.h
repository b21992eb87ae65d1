#pragma once

#include "charon_daemon.h"
#include "linux_routes.h"
#include "os/ike_dialer.h"
#include "vici_client.h"

#include <QMap>
#include <QMutex>
#include <QSet>
#include <QStringList>

namespace korvane::os {

/// Where and how long the dialer talks to charon.
struct CharonDialerSettings
{
    /// When set, the dialer runs a charon of its own with this folder (see CharonDaemon), and
    /// `socketPath` is not used.
    QString daemonFolder;
    /// The systemd unit that runs that charon (see CharonDaemonSettings::unit).
    QString daemonUnit;
    /// The VICI socket of a charon someone else runs.
    QString socketPath = QStringLiteral("/var/run/charon.vici");
    /// Longest wait for a dial, from the first packet to the established tunnel.
    int dialTimeoutMs = 30000;
    /// Longest wait for any other exchange with charon.
    int commandTimeoutMs = 5000;
    /// Where the host route to a connection's server is on record while it is laid, so that
    /// the next run removes one a killed run left.
    QString stateFolder = QStringLiteral("/var/lib/korvane");

    /// The defaults with a charon of our own in `daemonFolder` (when empty: the folder
    /// `KORVANE_CHARON_DIR` names, else /run/korvane/charon); the charon whose socket
    /// `KORVANE_CHARON_VICI` names instead when that is set, the state folder from
    /// `KORVANE_STATE_DIR`, and the unit from `KORVANE_CHARON_UNIT`.
    static CharonDialerSettings fromEnvironment(const QString& daemonFolder = {});
};

/// IKEv2 dial-up over strongSwan's charon, driven through its VICI socket. An entry is a
/// connection loaded into charon under the entry's name behind a prefix of ours, its password a
/// shared EAP secret loaded under the same name; nothing is written to a file. Whatever else is
/// loaded into that charon is never replaced, hung up or unloaded, whatever the entry is called.
/// While a connection is up, a host route keeps its server reachable outside the tunnel, as a
/// dialler does.
class CharonIkeDialer : public IIkeDialer
{
public:
    explicit CharonIkeDialer(CharonDialerSettings settings = {});
    ~CharonIkeDialer() override;

    /// What our connections' names begin with in charon.
    static constexpr const char* connectionPrefix = "korvane:";
    /// The connection (and shared secret) an entry is loaded as.
    static QByteArray connectionName(const QString& entryName);

    DialUpResult writeEntry(const QString& entryName, DialUpKind kind, const QString& host,
                            const QString& user) override;
    DialUpResult dial(const QString& entryName, const QString& user,
                      const QString& password) override;
    bool isConnected(const QString& entryName) override;
    DialUpResult hangUp(const QString& entryName) override;
    DialUpResult deleteEntry(const QString& entryName) override;
    void shutDown() override;

private:
    struct IkeSa
    {
        QByteArray id;
        QByteArray state;
        QList<QByteArray> virtualIps;
        QByteArray remoteHost;
    };

    QDeadlineTimer commandDeadline() const;
    QString socketPath() const;
    /// Our own charon runs (when the dialer has one).
    DialUpResult ensureDaemon();
    void stopDaemon();
    /// The DNS servers our updown script recorded for the connection's IKE SA.
    QList<QHostAddress> recordedDnsServers(ViciClient& client, const QByteArray& name);
    bool listSas(ViciClient& client, const QByteArray& name, QList<IkeSa>& sas,
                 DialUpResult& result);
    DialUpResult terminateAll(ViciClient& client, const QByteArray& name);
    DialUpResult dropConnection(const QString& entryName, bool removeEntry);
    /// Unloads the connection's secret (and the connection); `result` is the outcome so far.
    DialUpResult unload(const QByteArray& name, bool removeEntry, DialUpResult result);
    DialUpResult nameDevice(ViciClient& client, const QByteArray& name, const QString& entryName);
    DialUpResult initiate(ViciClient& client, const QByteArray& name);
    void pinPeerRoute(const QByteArray& name, const QHostAddress& peer, const QString& device);
    void unpinPeerRoute(const QByteArray& name);
    QString pinRecordPath(const QByteArray& name) const;

    CharonDialerSettings m_settings;
    std::unique_ptr<CharonDaemon> m_daemon;
    LinuxRoutes m_routes;
    QMutex m_pinnedMutex;
    /// Host routes to the servers of our connections, by entry.
    QMap<QByteArray, RouteRow> m_pinned;
    /// The entries loaded into our own charon (same lock).
    QSet<QString> m_loaded;
};

} // namespace korvane::os
