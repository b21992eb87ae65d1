#pragma once

#include "linux_routes.h"
#include "os/ike_dialer.h"
#include "vici_client.h"

#include <QMap>
#include <QMutex>
#include <QStringList>

namespace korvane::os {

/// Where and how long the dialer talks to charon.
struct CharonDialerSettings
{
    /// charon's VICI socket.
    QString socketPath = QStringLiteral("/var/run/charon.vici");
    /// Longest wait for a dial, from the first packet to the established tunnel.
    int dialTimeoutMs = 30000;
    /// Longest wait for any other exchange with charon.
    int commandTimeoutMs = 5000;
    /// Where the host route to a connection's server is on record while it is laid, so that
    /// the next run removes one a killed run left.
    QString stateFolder = QStringLiteral("/var/lib/korvane");

    /// The defaults, with the socket path taken from `KORVANE_CHARON_VICI` when it is set (a
    /// charon of its own, as in the lab), and the state folder from `KORVANE_STATE_DIR`.
    static CharonDialerSettings fromEnvironment();
};

/// IKEv2 dial-up over strongSwan's charon, driven through its VICI socket. An entry is a
/// connection loaded into charon under the entry's name, its password a shared EAP secret
/// loaded under the same name; nothing is written to a file. While a connection is up, a host
/// route keeps its server reachable outside the tunnel, as a dialler does.
class CharonIkeDialer : public IIkeDialer
{
public:
    explicit CharonIkeDialer(CharonDialerSettings settings = {});

    DialUpResult writeEntry(const QString& entryName, DialUpKind kind, const QString& host,
                            const QString& user) override;
    DialUpResult dial(const QString& entryName, const QString& user,
                      const QString& password) override;
    bool isConnected(const QString& entryName) override;
    DialUpResult hangUp(const QString& entryName) override;
    DialUpResult deleteEntry(const QString& entryName) override;

private:
    struct IkeSa
    {
        QByteArray id;
        QByteArray state;
        QList<QByteArray> virtualIps;
        QByteArray remoteHost;
    };

    QDeadlineTimer commandDeadline() const;
    bool listSas(ViciClient& client, const QByteArray& name, QList<IkeSa>& sas,
                 DialUpResult& result);
    DialUpResult terminateAll(ViciClient& client, const QByteArray& name);
    DialUpResult dropConnection(const QByteArray& name, bool removeEntry);
    DialUpResult nameDevice(ViciClient& client, const QByteArray& name);
    DialUpResult initiate(ViciClient& client, const QByteArray& name);
    void pinPeerRoute(const QByteArray& name, const QHostAddress& peer, const QString& device);
    void unpinPeerRoute(const QByteArray& name);
    QString pinRecordPath(const QByteArray& name) const;

    CharonDialerSettings m_settings;
    LinuxRoutes m_routes;
    QMutex m_pinnedMutex;
    /// Host routes to the servers of our connections, by entry.
    QMap<QByteArray, RouteRow> m_pinned;
};

} // namespace korvane::os
