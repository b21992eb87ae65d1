#pragma once

#include "connection_keeper.h"
#include "os/firewall.h"
#include "ovpn_connection.h"
#include "shared_types.h"
#include "tunnel_probe.h"
#include "tunnel_resolvers.h"

#include <QObject>
#include <QTimer>
#include <QVector>
#include <functional>
#include <memory>
#include <thread>

class IServerApi;

namespace korvane {

class IPlatform;
class ISettings;
class KillSwitcher;

namespace os {
class TunnelTraffic;
}

/// The connection state machine: builds the ordered list of protocol connections from the stored
/// choice, the run's permissions and the machine's state, tries them against one server until one
/// comes up protected, watches it through the keeper and reacts to breaks.
class ConnectionChain : public QObject
{
    Q_OBJECT
public:
    enum Mode
    {
        Connecting = 0,
        Connected = 1,
        Disconnected = 2,
        Failed = 5
    };
    Q_ENUM(Mode)

    /// Facts about this run the chain decides by: the run permissions kept by the service client
    /// and the platform's answers on elevation and a remote-desktop listener.
    struct Environment
    {
        std::function<bool()> isIKEv2Allowed;
        std::function<bool()> isOpenVpnAllowed;
        std::function<bool()> isRunningAsAdministrator;
        std::function<bool()> isRdpListening;
        /// The tunnel device's counters the keeper reads; null: the keeper goes by its checks.
        os::TunnelTraffic* tunnelTraffic = nullptr;
        /// Makes what the keeper asks through the tunnel while a check waits; null: nothing.
        std::function<std::unique_ptr<TunnelProbe>()> makeTunnelProbe;
        /// The addresses of a server's host name; null: only literal addresses are known.
        std::function<QList<QHostAddress>(const QString&)> resolveHost;
        /// The servers of the list; null: none but the one connected to.
        std::function<QVector<VpnServerInformation>()> listedServers;
        /// What a connect itself must reach besides the VPN server: the reachability probe's
        /// and the subscriber service's addresses (URLs).
        QStringList serviceUrls;
        /// The system's resolvers, which a re-establishment reaches when it has host names to
        /// look up; null: none.
        std::function<QList<QHostAddress>()> systemResolvers;
    };

    /// Periods and limits of the chain and its parts; the defaults are the product's.
    struct Timing
    {
        static constexpr int REESTABLISH_PERIOD_MS = 60000;
        static constexpr int RESOLVER_WATCH_MS = 2000;
        static constexpr int KILL_SWITCH_WAIT_SEC = 30;
        static constexpr int ASYNC_POLL_MS = 500;
        /// Longest wait for an asynchronous protocol connect; the dial itself is bounded too.
        static constexpr int ASYNC_CONNECT_LIMIT_MS = 120000;
        static constexpr int IN_PLACE_RETRY_PAUSE_MS = 1000;

        /// The keeper's; its check bound also bounds the check that confirms a break.
        ConnectionKeeper::Timing keeper;
        int reestablishPeriodMs = REESTABLISH_PERIOD_MS;
        /// How often the resolver configuration is looked at while the tunnel's is in force.
        int resolverWatchMs = RESOLVER_WATCH_MS;
        int killSwitchWaitSec = KILL_SWITCH_WAIT_SEC;
        /// How often an asynchronous connect looks at its limit; the dial's end ends the wait.
        int asyncPollMs = ASYNC_POLL_MS;
        int asyncConnectLimitMs = ASYNC_CONNECT_LIMIT_MS;
        /// Between two attempts of an in-place re-establishment (the new network may need a
        /// moment before it carries).
        int inPlaceRetryPauseMs = IN_PLACE_RETRY_PAUSE_MS;
        OvpnConnection::Options ovpn;
    };

    /// One VPN protocol as the chain sees it.
    class IConnection
    {
    public:
        virtual QString name() = 0;
        virtual bool supports(const VpnServerInformation& server) = 0;
        /// Brings the tunnel up; blocks until it is up or has failed.
        virtual OperationResult connect(const VpnServerInformation& server) = 0;
        virtual OperationResult disconnect() = 0;
        /// True when the chain runs connect as a job on a worker thread.
        virtual bool canAsyncConnect() = 0;
        /// The device and DNS servers of the tunnel that connect brought up.
        virtual TunnelResolvers resolvers() = 0;
        /// The server's ports and transports this protocol's tunnel uses (addresses left
        /// empty); none when not known.
        virtual QVector<os::VpnEndpoint> serverPorts() { return {}; }

    protected:
        ~IConnection() = default;
    };

    /// OpenVPN over one transport: the two OpenVPN connections differ only by it.
    class OvpnProtocolConnection : public IConnection
    {
    public:
        bool supports(const VpnServerInformation& server) override;
        OperationResult connect(const VpnServerInformation& server) override;
        OperationResult disconnect() override;
        bool canAsyncConnect() override;
        TunnelResolvers resolvers() override;
        QVector<os::VpnEndpoint> serverPorts() override;

    protected:
        OvpnProtocolConnection(OvpnConnection& ovpn, OvpnConnection::ConnectionType type)
            : ovpn(ovpn), type(type)
        {
        }
        ~OvpnProtocolConnection() = default;

    private:
        OvpnConnection& ovpn;
        OvpnConnection::ConnectionType type;
    };

    class OvpnTcpConnection : public OvpnProtocolConnection
    {
    public:
        explicit OvpnTcpConnection(OvpnConnection& ovpn)
            : OvpnProtocolConnection(ovpn, OvpnConnection::Tcp)
        {
        }
        QString name() override;
    };

    class OvpnUdpConnection : public OvpnProtocolConnection
    {
    public:
        explicit OvpnUdpConnection(OvpnConnection& ovpn)
            : OvpnProtocolConnection(ovpn, OvpnConnection::Udp)
        {
        }
        QString name() override;
    };

    /// A protocol dialled through the platform's dial-up: it needs the account's dial-up
    /// credentials, and every kind hangs up through the same platform call.
    class DialUpConnection : public IConnection
    {
    public:
        bool supports(const VpnServerInformation& server) override;
        OperationResult disconnect() override;
        TunnelResolvers resolvers() override;

    protected:
        explicit DialUpConnection(IPlatform& platform) : platform(platform) {}
        ~DialUpConnection() = default;

        IPlatform& platform;
    };

    class IKEv2Connection : public DialUpConnection
    {
    public:
        /// `isRunningAsAdministrator` is asked on the pool thread at every connect.
        IKEv2Connection(IPlatform& platform, std::function<bool()> isRunningAsAdministrator)
            : DialUpConnection(platform),
              isRunningAsAdministrator(std::move(isRunningAsAdministrator))
        {
        }
        QString name() override;
        OperationResult connect(const VpnServerInformation& server) override;
        bool canAsyncConnect() override;
        QVector<os::VpnEndpoint> serverPorts() override;

    private:
        std::function<bool()> isRunningAsAdministrator;
    };

    class L2tpConnection : public DialUpConnection
    {
    public:
        explicit L2tpConnection(IPlatform& platform) : DialUpConnection(platform) {}
        QString name() override;
        OperationResult connect(const VpnServerInformation& server) override;
        bool canAsyncConnect() override;
    };

    class PptpConnection : public DialUpConnection
    {
    public:
        explicit PptpConnection(IPlatform& platform) : DialUpConnection(platform) {}
        QString name() override;
        OperationResult connect(const VpnServerInformation& server) override;
        bool canAsyncConnect() override;
    };

    /// Display names of the protocols; `disconnected` stands for no current connection.
    struct ProtocolNamesClass
    {
        QString disconnected = QStringLiteral("Disconnected");
        QString openVpnTcp = QStringLiteral("Open VPN TCP");
        QString openVpnUdp = QStringLiteral("Open VPN UDP");
        QString l2tp = QStringLiteral("L2TP");
        QString pptp = QStringLiteral("PPTP");
        QString ikev2 = QStringLiteral("IKEv2");
    };
    static const ProtocolNamesClass ProtocolNames;

    /// The run's own facts: the service client's run permissions and the platform's queries.
    static Environment runEnvironment();

    ConnectionChain(IServerApi& api, IPlatform& platform, ISettings& settings,
                    KillSwitcher& killSwitcher);
    ConnectionChain(IServerApi& api, IPlatform& platform, ISettings& settings,
                    KillSwitcher& killSwitcher, Environment environment);
    ConnectionChain(IServerApi& api, IPlatform& platform, ISettings& settings,
                    KillSwitcher& killSwitcher, Environment environment, const Timing& timing);
    ~ConnectionChain() override;

    OperationResult connect(const VpnServerInformation& server);
    OperationResult disconnect();
    Mode mode() const;
    QString modeText() const;
    bool isKillswitched();
    bool sayKillSwitched() const;
    /// The block laid for a re-establishment holds: the service is reached only through the
    /// tunnel once it is back, so a request to it now only waits out its bound.
    bool isServiceBlocked() const;
    void serverWasChanged(const VpnServerInformation& server);
    /// The kill-switch setting changed: a live tunnel's rules follow it at once (armed, or back
    /// to the connected-only ones); otherwise the next connect lays them.
    void killSwitchChanged();
    /// Under lockdown, with no tunnel and no connect, lets the service's own requests out (a
    /// sign-in, its resume, the lists) and nothing else until closeServiceWay; false when
    /// nothing needed opening.
    bool openServiceWay();
    /// Back to the resting block, unless a connect took the rules over meanwhile.
    void closeServiceWay();
    void turnOnIsProgrammTermination();
    /// Stops the keeper and any pending re-establishment, so nothing takes the quit that follows
    /// for a break.
    void stopWatching();
    /// The machine is about to sleep: a connected tunnel's traffic is blocked from now on, and
    /// the keeper rests, until the resume has re-established the tunnel.
    void holdForSleep();
    /// Brings a connected (or sleep-held) tunnel up again at once on the same server and
    /// protocol, with everything but the way back to its server blocked throughout. After a
    /// failed attempt `mayRetry` says whether another one follows; when none brought it back, a
    /// break's road follows: the cut with the kill switch on, the periodic re-establishment
    /// otherwise. False when no tunnel was live or a connect runs; then nothing was done.
    bool reestablishInPlace(const std::function<bool()>& mayRetry);
    static QString protocolTypesString(QFlags<ProtocolType> flags);

signals:
    void modeChanged();
    /// The kill switch has just cut the network; the tunnel is being taken down.
    void networkCut();
    void protocolChanged();
    void protocolsExpired();
    void connectionFinished();
    void reestablishStarted();
    void reestablishFinished(bool isSuccess);

public slots:
    void onBreakDetected(korvane::ConnectionKeeper::BreakReason breakReason);
    /// The helper that carried the tunnel left the bus, and the tunnel went with it: a
    /// connection that was up or coming up is over (no break to mend, no new cut). The helper is
    /// called again at once, so the one the bus starts clears what the gone one left (a cut
    /// stays until the user acts); only then does the chain say Disconnected.
    void onHelperLeft();

private:
    OperationResult createChain();
    OperationResult connectNoBlock(const VpnServerInformation& server);
    OperationResult forceConnect(const VpnServerInformation& server);
    bool tryConnectOneConnection(IConnection* entry, const VpnServerInformation& server);
    /// Dials `entry`; the service client hears of the way out changing on both sides of it.
    OperationResult connectEntry(IConnection* entry, const VpnServerInformation& server);
    OperationResult dial(IConnection* entry, const VpnServerInformation& server);
    /// Takes `entry`'s tunnel down; the service client hears of the way out changing.
    OperationResult hangUp(IConnection* entry);
    struct AsyncOutcome;
    OperationResult connectAsync(IConnection* entry, const VpnServerInformation& server);
    /// Ends a dial that outlived its wait, awaits its job and hangs up a dial that came up late.
    void endLateDial(IConnection* entry, AsyncOutcome& outcome);
    /// True, with the job's `result`, once the dialling job has ended; otherwise waits until it
    /// ends, at most the poll period (or until the quit, when `endOnQuit`), and says false.
    bool awaitJob(AsyncOutcome& outcome, OperationResult& result, bool endOnQuit);
    void joinAsyncJob();
    /// Makes the DNS servers the tunnel's server handed out the only resolvers; false when
    /// they could not be set, and the tunnel must not be used.
    bool followTunnelDns(IConnection* entry);
    /// Takes a tunnel down that is not to be used, with its resolvers.
    void abandon(IConnection* entry);
    /// Puts the tunnel's resolvers back when something else rewrote the configuration.
    void keepTunnelResolvers();
    void restoreResolvers();
    OperationResult disconnectNoBlock();
    void tryToReestablishConnection();
    void setMode(Mode m);
    bool isThereInternet();
    void dropCurrent();
    /// Lays the rules that keep traffic inside the tunnel `entry` just brought up to `server`,
    /// and notes where a later re-establishment may go.
    void guardTunnel(IConnection* entry, const VpnServerInformation& server);
    /// Lays the rules of a re-establishment after a cut: the list's VPN servers and the
    /// service only.
    void guardReestablishing();
    /// The block while a connect runs with the kill switch or lockdown on: the chosen server's
    /// ports on every protocol and the service's requests (the service's alone for a server
    /// without a host). Under lockdown the resolvers go in first when names must be looked up.
    void guardConnecting(const VpnServerInformation& server);
    /// Lays a connecting policy, as the one before it or the only one.
    void layConnecting(const os::FirewallPolicy& policy);
    /// Every protocol's ports on `server` (and on every listed server when `wholeList`; none
    /// for a server without a host), the service's addresses, and the resolvers when a host
    /// name must be looked up.
    QVector<os::VpnEndpoint> connectEndpoints(const VpnServerInformation& server, bool wholeList);
    /// Whether one of `servers` or the service is known by a host name.
    bool hasHostNames(const QVector<VpnServerInformation>& servers) const;
    /// `server`'s addresses on `entry`'s ports.
    QVector<os::VpnEndpoint> serverEndpoints(IConnection* entry,
                                             const VpnServerInformation& server);
    /// The system's resolvers, for host names looked up again.
    QVector<os::VpnEndpoint> resolverEndpoints();
    /// The one place that blocks everything but `entry`'s way back to `server` while a live
    /// tunnel is re-established in place.
    void holdBlock(IConnection* entry, const VpnServerInformation& server);
    /// The tunnel did not come back in place: the cut, or the periodic re-establishment.
    void giveUpInPlace();
    void liftGuard();
    QList<QHostAddress> addressesOf(const QString& host);
    OperationResult connectAfterCut(const VpnServerInformation& server);
    /// Undoes what a run or a helper that ended without tidying up left: a dial-up connection,
    /// an OpenVPN client, the tunnel's resolvers and its rules (not a cut). False when the
    /// resolvers could not be put back (no helper answered).
    bool clearLeftovers();
    /// Deals with a departure of the helper that came while a connect or a cut ran.
    void takeHelperDeparture();

    IServerApi& api;
    IPlatform& platform;
    ISettings& settings;
    KillSwitcher& killSwitcher;
    Environment environment;
    Timing timing;
    OvpnConnection ovpnConnection;
    OvpnTcpConnection ovpnTcpConnection;
    OvpnUdpConnection ovpnUdpConnection;
    L2tpConnection l2tpConnection;
    PptpConnection pptpConnection;
    IKEv2Connection ikev2Connection;
    bool busy = false;
    // The helper left the bus while a connect or a cut ran: a connect tries no further protocol,
    // and the departure is dealt with once it has ended.
    bool helperLeftMeanwhile = false;
    QVector<IConnection*> chain;
    int currentIndex = -1;
    VpnServerInformation currentServer;
    QFlags<ProtocolType> protocolTypes;
    // Puts the tunnel's resolvers back when a DHCP client rewrites the configuration.
    QTimer resolverWatch;
    std::unique_ptr<TunnelProbe> tunnelProbe;
    ConnectionKeeper keeper;
    Mode mode_ = Disconnected;
    bool killSwitched = false;
    bool isProgrammTermination = false;
    bool needReestablish = false;
    // The block laid before a sleep holds until the resume has re-established the tunnel.
    bool heldForSleep = false;
    VpnServerInformation lastServer;
    // Where a re-establishment after a cut may go, noted while the last tunnel was up (host
    // names resolve then).
    QVector<os::VpnEndpoint> reestablishEndpoints;
    // Rules of ours are in place: the chain lifts them when it goes.
    bool guardLaid = false;
    // That block keeps the service out (holdBlock), until other rules or none replace it.
    bool serviceBlocked = false;
    // The one re-establishment timer: restarted, never several at once.
    QTimer reestablishTimer;
    // An asynchronous connect still dialling; joined before the next one and before the chain
    // goes. A thread of its own rather than Qt's pool, so every hand-over is visible to
    // ThreadSanitizer.
    std::thread asyncJob;
};

} // namespace korvane
