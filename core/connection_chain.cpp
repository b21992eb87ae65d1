#include "connection_chain.h"

#include "event_wait.h"
#include "i_platform.h"
#include "i_server_api.h"
#include "i_settings.h"
#include "kill_switcher.h"
#include "log_categories.h"
#include "os/linux/netlink_tunnel_traffic.h"
#include "os/linux/system_resolvers.h"
#include "server_api.h"
#include "service_addresses.h"
#include "utils.h"
#include "windows_platform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QHostInfo>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane {

ConnectionChain::Environment ConnectionChain::runEnvironment()
{
    Environment environment;
    environment.isIKEv2Allowed = [] { return ServerApi::isIKEv2Allowed(); };
    environment.isOpenVpnAllowed = [] { return ServerApi::isOpenVpnAllowed(); };
    environment.isRunningAsAdministrator = [] {
        return WindowsPlatform::isRunningAsAdministrator();
    };
    environment.isRdpListening = [] { return WindowsPlatform::IsRdpListening(); };
    static os::NetlinkTunnelTraffic tunnelTraffic;
    environment.tunnelTraffic = &tunnelTraffic;
    environment.makeTunnelProbe = [] { return std::make_unique<DnsTunnelProbe>(); };
    environment.resolveHost = [](const QString& host) {
        return QHostInfo::fromName(host).addresses();
    };
    const ServiceAddresses service = ServiceAddresses::fromEnvironment();
    environment.serviceUrls = QStringList{service.site, service.api, service.ip};
    environment.systemResolvers = [] { return os::systemResolvers(); };
    return environment;
}

ConnectionChain::ConnectionChain(IServerApi& api, IPlatform& platform, ISettings& settings,
                                 KillSwitcher& killSwitcher)
    : ConnectionChain(api, platform, settings, killSwitcher, runEnvironment(), Timing())
{
}

ConnectionChain::ConnectionChain(IServerApi& api, IPlatform& platform, ISettings& settings,
                                 KillSwitcher& killSwitcher, Environment environment)
    : ConnectionChain(api, platform, settings, killSwitcher, std::move(environment), Timing())
{
}

ConnectionChain::ConnectionChain(IServerApi& api, IPlatform& platform, ISettings& settings,
                                 KillSwitcher& killSwitcher, Environment environment,
                                 const Timing& timing)
    : api(api), platform(platform), settings(settings), killSwitcher(killSwitcher),
      environment(std::move(environment)), timing(timing), ovpnConnection(api, timing.ovpn),
      ovpnTcpConnection(ovpnConnection), ovpnUdpConnection(ovpnConnection),
      l2tpConnection(platform), pptpConnection(platform),
      ikev2Connection(platform, this->environment.isRunningAsAdministrator),
      tunnelProbe(this->environment.makeTunnelProbe ? this->environment.makeTunnelProbe()
                                                    : nullptr),
      keeper(api, timing.keeper, this->environment.tunnelTraffic, ConnectionKeeper::Clock(),
             tunnelProbe.get())
{
    QObject::connect(&keeper, &ConnectionKeeper::breakDetected, this,
                     &ConnectionChain::onBreakDetected);
    resolverWatch.setInterval(timing.resolverWatchMs);
    QObject::connect(&resolverWatch, &QTimer::timeout, this, &ConnectionChain::keepTunnelResolvers);
    reestablishTimer.setSingleShot(true);
    QObject::connect(&reestablishTimer, &QTimer::timeout, this,
                     &ConnectionChain::tryToReestablishConnection);
    // What an earlier run that was killed left goes before anything connects.
    clearLeftovers();
}

bool ConnectionChain::clearLeftovers()
{
    // A dial-up connection is hung up and its entries removed, and an OpenVPN client is stopped.
    platform.disconnect();
    ovpnConnection.stopLeftover();
    // Resolvers set for a tunnel go back to what they were.
    resolverWatch.stop();
    bool changed = false;
    const bool restored = platform.restoreResolvers(changed);
    if (restored && changed)
        qCInfo(lcConnection) << "The resolver configuration left behind was put back";
    // Rules kept for a tunnel that is gone are lifted likewise.
    if (platform.isTunnelGuarded()) {
        liftGuard();
        qCWarning(lcConnection) << "Tunnel rules left behind were lifted";
    }
    guardLaid = false;
    return restored;
}

ConnectionChain::~ConnectionChain()
{
    joinAsyncJob();
    // The tunnel ends with the chain (its client is stopped); its resolvers go with it.
    restoreResolvers();
    // A program that ends without a disconnect leaves the network as it found it; only a crash
    // leaves the rules, for the next start to lift.
    if (guardLaid)
        liftGuard();
}

OperationResult ConnectionChain::connect(const VpnServerInformation& server)
{
    qCDebug(lcConnection) << "connect";
    needReestablish = needReestablish && server.name != lastServer.name;
    if (busy) {
        // Only the running connect's own event processing can get here; it cannot wait for it.
        return OperationResult(QObject::tr("label.connection_opens"));
    }
    if (QuitAbort::hasBegun()) // the program is quitting: no new tunnel
        return OperationResult(QObject::tr("warning.can_not_connect"));
    busy = true;
    helperLeftMeanwhile = false;
    const OperationResult result = connectNoBlock(server);
    busy = false;
    takeHelperDeparture();
    return result;
}

OperationResult ConnectionChain::disconnect()
{
    needReestablish = false;
    if (busy)
        return OperationResult(QObject::tr("label.connection_opens"));
    return disconnectNoBlock();
}

ConnectionChain::Mode ConnectionChain::mode() const
{
    return mode_;
}

QString ConnectionChain::modeText() const
{
    return mode_ == Connected ? QObject::tr("label.connected") : QObject::tr("label.disconnected");
}

bool ConnectionChain::isKillswitched()
{
    return (settings.isKillSwitch() && killSwitched) || killSwitcher.isInternetOff();
}

bool ConnectionChain::isServiceBlocked() const
{
    return serviceBlocked;
}

bool ConnectionChain::sayKillSwitched() const
{
    return killSwitched;
}

void ConnectionChain::serverWasChanged(const VpnServerInformation& server)
{
    needReestablish = needReestablish && server.name == lastServer.name;
}

void ConnectionChain::killSwitchChanged()
{
    if (mode_ != Connected || busy || currentIndex == -1)
        return;
    qCInfo(lcConnection) << "Kill switch" << (settings.isKillSwitch() ? "on" : "off")
                         << "while connected: the tunnel's rules follow it now";
    guardTunnel(chain[currentIndex], currentServer);
}

void ConnectionChain::turnOnIsProgrammTermination()
{
    isProgrammTermination = true;
}

void ConnectionChain::stopWatching()
{
    keeper.stop();
    reestablishTimer.stop();
    needReestablish = false;
}

void ConnectionChain::holdForSleep()
{
    if (busy || mode_ != Connected || currentIndex == -1)
        return;
    qCInfo(lcConnection)
        << "Sleeping: the network is blocked until the tunnel is back after the resume";
    // A dead tunnel after the resume is no break for the keeper: the resume mends it.
    keeper.stop();
    holdBlock(chain[currentIndex], currentServer);
    heldForSleep = true;
}

bool ConnectionChain::reestablishInPlace(const std::function<bool()>& mayRetry)
{
    const bool live = currentIndex != -1 && (mode_ == Connected || heldForSleep);
    if (busy || !live || QuitAbort::hasBegun())
        return false;
    IConnection* const entry = chain[currentIndex];
    const VpnServerInformation server = currentServer;
    qCInfo(lcConnection) << "The way out changed: re-establishing" << entry->name() << "to"
                         << server.name;
    busy = true;
    helperLeftMeanwhile = false;
    keeper.stop();
    // The block goes in before the tunnel goes, so nothing leaves unprotected in between; one
    // laid before a sleep is in place already.
    if (!heldForSleep)
        holdBlock(entry, server);
    emit reestablishStarted();
    abandon(entry);
    setMode(Connecting);
    bool up = tryConnectOneConnection(entry, server);
    while (!up && !helperLeftMeanwhile && !QuitAbort::hasBegun() && mayRetry()) {
        EventWait().endOnQuit().run(timing.inPlaceRetryPauseMs);
        up = !QuitAbort::hasBegun() && mayRetry() && tryConnectOneConnection(entry, server);
    }
    heldForSleep = false;
    busy = false;
    if (up) {
        guardTunnel(entry, server);
        keeper.watch(entry->resolvers());
        keeper.start();
        setMode(Connected);
        emit reestablishFinished(true);
    } else {
        emit reestablishFinished(false);
        giveUpInPlace();
    }
    takeHelperDeparture();
    return true;
}

void ConnectionChain::giveUpInPlace()
{
    qCWarning(lcConnection) << "The tunnel did not come back in place";
    dropCurrent();
    if (QuitAbort::hasBegun()) {
        liftGuard(); // the quit takes nothing further down
        return;
    }
    if (settings.isKillSwitch()) {
        // The cut goes in before the block is lifted.
        killSwitched = true;
        killSwitcher.stopInternet();
        emit networkCut();
        liftGuard();
        setMode(Failed);
        killSwitched = false;
    } else {
        liftGuard();
        setMode(Failed);
        needReestablish = true;
        reestablishTimer.start(timing.reestablishPeriodMs);
    }
    emit protocolsExpired();
}

QString ConnectionChain::protocolTypesString(QFlags<ProtocolType> flags)
{
    const QPair<ProtocolType, QString> names[] = {
        {ProtocolType::OpenVpnTcp, ProtocolNames.openVpnTcp},
        {ProtocolType::OpenVpnUdp, ProtocolNames.openVpnUdp},
        {ProtocolType::L2tp, ProtocolNames.l2tp},
        {ProtocolType::Pptp, ProtocolNames.pptp},
        {ProtocolType::IKEv2, ProtocolNames.ikev2},
    };
    QStringList set;
    for (const auto& name : names) {
        if (flags.testFlag(name.first))
            set << name.second;
    }
    return set.join(QStringLiteral(", "));
}

OperationResult ConnectionChain::createChain()
{
    const QFlags<ProtocolType> types = settings.protocolTypes();
    const OperationResult dropped = disconnectNoBlock();
    if (!dropped.success) {
        qCDebug(lcConnection) << dropped.message;
        return dropped;
    }
    protocolTypes = types;
    chain.clear();
    // Without elevation an IKEv2 tunnel takes remote access away from a machine used over remote
    // desktop: the automatic choice leaves it out then, an explicit choice keeps it.
    if (types.testFlag(ProtocolType::IKEv2) && environment.isIKEv2Allowed() &&
        (environment.isRunningAsAdministrator() || !environment.isRdpListening() ||
         utils::isOneFlagSetted(types)))
        chain << &ikev2Connection;
    if (types.testFlag(ProtocolType::OpenVpnUdp) && environment.isOpenVpnAllowed())
        chain << &ovpnUdpConnection;
    if (types.testFlag(ProtocolType::OpenVpnTcp) && environment.isOpenVpnAllowed())
        chain << &ovpnTcpConnection;
    return OperationResult();
}

OperationResult ConnectionChain::connectNoBlock(const VpnServerInformation& server)
{
    qCDebug(lcConnection) << "connectNoBlock";
    // Re-establishing after a cut may reach the list's VPN servers and the service only: those
    // rules go in before the cut is lifted. Should it fail, the network is left open, as a
    // failed connect after a cut always left it.
    const bool reestablishing =
        settings.isKillSwitch() && killSwitcher.isInternetOff() && !reestablishEndpoints.isEmpty();
    if (reestablishing)
        guardReestablishing();
    const OperationResult result = connectAfterCut(server);
    if (guardLaid && mode_ != Connected)
        liftGuard();
    return result;
}

OperationResult ConnectionChain::connectAfterCut(const VpnServerInformation& server)
{
    killSwitcher.startInternet(timing.killSwitchWaitSec);
    if (currentIndex != -1)
        disconnectNoBlock();
    // With the kill switch on, nothing but the chosen server and the connect's own requests
    // leaves until the tunnel is up; under lockdown those must get out whatever the kill switch
    // says.
    if (settings.isKillSwitch() || settings.isBlockWhenDisconnected())
        guardConnecting(server);
    if (!isThereInternet())
        return OperationResult(tr("warning.connection_problems_check_internet_connection"),
                               OperationResult::NetworkUnreachable);
    const OperationResult built = createChain();
    if (!built.success) {
        qCDebug(lcConnection) << built.message;
        return built;
    }
    keeper.stop();
    setMode(Connecting);
    const OperationResult result = forceConnect(server);
    if (result.success) {
        guardTunnel(chain[currentIndex], server);
        keeper.watch(chain[currentIndex]->resolvers());
        keeper.start();
        setMode(Connected);
        needReestablish = false;
    } else {
        setMode(Failed);
    }
    return result;
}

OperationResult ConnectionChain::forceConnect(const VpnServerInformation& server)
{
    const bool anySupports = std::any_of(
        chain.begin(), chain.end(), [&](IConnection* entry) { return entry->supports(server); });
    if (!anySupports)
        return OperationResult(QObject::tr("warning.none_of_the_specified_protocol_settings_are_"
                                           "supported_by_the_selected_server."));
    for (currentIndex = 0; currentIndex < chain.size() && !helperLeftMeanwhile; ++currentIndex) {
        IConnection* entry = chain[currentIndex];
        qCDebug(lcConnection) << "current connection name: " << entry->name();
        if (tryConnectOneConnection(entry, server)) {
            currentServer = server;
            lastServer = server;
            return OperationResult();
        }
    }
    const QString names = protocolTypesString(protocolTypes);
    const QString text = protocolTypes == ALL_PROTOCOLS || names.isEmpty()
                             ? QObject::tr("warning.can_not_connect")
                             : QObject::tr("warning.can_not_connect_by_protocol").arg(names);
    dropCurrent();
    return OperationResult(text);
}

bool ConnectionChain::tryConnectOneConnection(IConnection* entry,
                                              const VpnServerInformation& server)
{
    if (!entry->supports(server))
        return false;
    const OperationResult result = connectEntry(entry, server);
    if (!result.success) {
        qCWarning(lcConnection) << "Protocol " << entry->name() << "Server " << server.name
                                << " connection fail: " << result.message;
        hangUp(entry); // a failed attempt leaves no half-open tunnel behind
        return false;
    }
    // Lookups go through the tunnel from its first moment, the check's own included.
    if (!followTunnelDns(entry)) {
        qCWarning(lcConnection) << "Protocol " << entry->name() << "Server " << server.name
                                << " connection fail: the tunnel's DNS servers could not be set";
        abandon(entry);
        return false;
    }
    const IpGettingResult ip = api.receiveIp();
    if (ip.code != 0) {
        qCWarning(lcConnection) << "Protocol " << entry->name() << "Server " << server.name
                                << " connection fail: cannot receive IP adress after connection";
        abandon(entry);
        return false;
    }
    if (!ip.isProtected) {
        qCWarning(lcConnection) << "Protocol " << entry->name() << "Server " << server.name
                                << " connection fail: IP adress hasn't been changed";
        abandon(entry);
        return false;
    }
    qCInfo(lcConnection) << "Connected to" << server.name;
    return true;
}

bool ConnectionChain::followTunnelDns(IConnection* entry)
{
    const TunnelResolvers resolvers = entry->resolvers();
    if (resolvers.servers.isEmpty()) {
        qCInfo(lcConnection)
            << "Protocol " << entry->name()
            << ": the VPN server handed out no DNS servers; the system's resolvers stay as "
               "they are";
        return true;
    }
    QStringList servers;
    for (const QHostAddress& server : resolvers.servers)
        servers << server.toString();
    qCInfo(lcConnection) << "Protocol " << entry->name() << ": DNS through the tunnel"
                         << resolvers.device << servers.join(QStringLiteral(", "));
    if (!platform.useTunnelResolvers(resolvers))
        return false;
    resolverWatch.start();
    return true;
}

void ConnectionChain::keepTunnelResolvers()
{
    bool rewritten = false;
    if (platform.keepTunnelResolvers(rewritten) && rewritten)
        qCWarning(lcConnection)
            << "The resolver configuration was rewritten while connected: the tunnel's "
               "DNS servers are back, and the new configuration is the one restored at "
               "disconnect";
}

void ConnectionChain::abandon(IConnection* entry)
{
    hangUp(entry);
    restoreResolvers();
}

void ConnectionChain::restoreResolvers()
{
    resolverWatch.stop();
    bool changed = false;
    if (platform.restoreResolvers(changed) && changed)
        qCInfo(lcConnection) << "The system's resolvers are back";
}

OperationResult ConnectionChain::connectEntry(IConnection* entry,
                                              const VpnServerInformation& server)
{
    // Connections to the service opened before the dial close before the routes move, and
    // the check that follows opens its own through the tunnel.
    api.networkPathChanged();
    const OperationResult result = dial(entry, server);
    api.networkPathChanged();
    return result;
}

OperationResult ConnectionChain::hangUp(IConnection* entry)
{
    const OperationResult result = entry->disconnect();
    api.networkPathChanged();
    return result;
}

OperationResult ConnectionChain::dial(IConnection* entry, const VpnServerInformation& server)
{
    if (entry->canAsyncConnect())
        return connectAsync(entry, server);
    qCDebug(lcConnection) << "connect Sync start";
    const OperationResult result = entry->connect(server);
    qCDebug(lcConnection) << "connect Sync end";
    return result;
}

/// The result of a dialling job, handed over under a lock the waiting thread polls.
struct ConnectionChain::AsyncOutcome
{
    std::mutex mutex;
    bool done = false;
    OperationResult result;

    bool take(OperationResult& out)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (done)
            out = result;
        return done;
    }
};

OperationResult ConnectionChain::connectAsync(IConnection* entry,
                                              const VpnServerInformation& server)
{
    joinAsyncJob(); // an earlier job that outlived its limit ends first
    const auto outcome = std::make_shared<AsyncOutcome>();
    asyncJob = std::thread([this, entry, server, outcome]() {
        qCDebug(lcConnection) << "connect async start";
        const OperationResult result = entry->connect(server);
        qCDebug(lcConnection) << "connect async end";
        {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->result = result;
            outcome->done = true;
        }
        emit connectionFinished();
    });
    QElapsedTimer elapsed;
    elapsed.start();
    OperationResult result;
    while (!awaitJob(*outcome, result, true)) {
        const bool quitting = QuitAbort::hasBegun();
        if (quitting || elapsed.elapsed() > timing.asyncConnectLimitMs) {
            qCDebug(lcConnection) << "Protocol " << entry->name()
                                  << (quitting ? " connect ended for the quit"
                                               : " connect did not end in time");
            endLateDial(entry, *outcome);
            return OperationResult(
                QObject::tr("warning.can_not_connect_by_protocol").arg(entry->name()));
        }
    }
    asyncJob.join();
    return result;
}

bool ConnectionChain::awaitJob(AsyncOutcome& outcome, OperationResult& result, bool endOnQuit)
{
    // The job's end wakes the wait, also when it falls between the look and the wait: the
    // signal is watched before the look. The period only bounds how late the limit is noticed.
    EventWait wait;
    wait.wakeOn(this, &ConnectionChain::connectionFinished);
    if (endOnQuit)
        wait.endOnQuit();
    if (outcome.take(result))
        return true;
    wait.run(timing.asyncPollMs);
    return false;
}

void ConnectionChain::endLateDial(IConnection* entry, AsyncOutcome& outcome)
{
    // Hanging up ends a dial in progress; the job is awaited before the chain goes on, and a dial
    // that came up all the same is hung up, so no second tunnel ever runs beside the next one.
    entry->disconnect();
    OperationResult late;
    while (!awaitJob(outcome, late, false)) {
        // the platform bounds the dial
    }
    asyncJob.join();
    if (late.success) {
        qCDebug(lcConnection) << "Protocol " << entry->name() << " came up late; hung up";
        entry->disconnect();
    }
}

void ConnectionChain::joinAsyncJob()
{
    // The job uses this chain's members; the dial it runs is bounded by the platform.
    if (asyncJob.joinable())
        asyncJob.join();
}

OperationResult ConnectionChain::disconnectNoBlock()
{
    qCDebug(lcConnection) << "disconnectNoBlock";
    keeper.stop();
    if (currentIndex == -1 || currentIndex >= chain.size())
        return OperationResult();
    IConnection* entry = chain[currentIndex];
    const OperationResult result = hangUp(entry);
    // Even a tunnel that would not go down quietly gets the system's resolvers back.
    restoreResolvers();
    if (result.success) {
        liftGuard();
        dropCurrent();
        qCDebug(lcConnection) << "Protocol " << entry->name() << ": " << ProtocolNames.disconnected;
    } else {
        qCDebug(lcConnection) << "Cannot disconnect protocol " << entry->name();
    }
    setMode(Disconnected);
    return result;
}

void ConnectionChain::onBreakDetected(ConnectionKeeper::BreakReason breakReason)
{
    qCDebug(lcConnection) << "ConnectionChain::onBreakDetected" << breakReason;
    if (QuitAbort::hasBegun()) {
        // A lookup the quit ended is no break: the quit takes the tunnel down without a cut.
        return;
    }
    if (breakReason == ConnectionKeeper::NoInternet && currentIndex != -1) {
        // Ask before tearing anything down: a protected answer means the tunnel still carries.
        // Bounded like the keeper's checks, so a dead tunnel is not waited on.
        const IpGettingResult ip = api.receiveIpWithin(timing.keeper.checkBoundMs);
        if (QuitAbort::hasBegun())
            return;
        if (ip.code == 0 && ip.isProtected) {
            setMode(Connected);
            keeper.start();
            return;
        }
    }
    if (settings.isKillSwitch()) {
        // Cut the network before the tunnel goes, so nothing leaves unprotected in between.
        killSwitched = true;
        killSwitcher.stopInternet();
        // Shown before the tunnel is taken down, which can take a while.
        emit networkCut();
        disconnect();
        dropCurrent();
        setMode(Failed);
        killSwitched = false;
        takeHelperDeparture();
    } else {
        disconnect();
        needReestablish = true;
        tryToReestablishConnection();
    }
    if (mode_ != Connected)
        emit protocolsExpired();
}

void ConnectionChain::onHelperLeft()
{
    if (QuitAbort::hasBegun())
        return; // the quit road takes down what is left
    if (busy || killSwitched) {
        // The connect or the cut under way ends on its own; what is left is cleared once it has.
        qCWarning(lcConnection) << "The helper left the bus while"
                                << (busy ? "connecting" : "cutting");
        helperLeftMeanwhile = true;
        return;
    }
    if (mode_ == Disconnected)
        return; // nothing of a tunnel to clear
    const bool wasConnected = mode_ == Connected;
    if (wasConnected)
        qCWarning(lcConnection) << "The helper left the bus while connected: the tunnel is gone";
    stopWatching();
    api.networkPathChanged();
    dropCurrent();
    // The bus starts a new helper for this call, which undoes at its start what the gone one
    // left: without it the tunnel's rules and resolvers would keep lookups from the network.
    if (clearLeftovers())
        qCInfo(lcConnection) << "The helper was called again after its departure";
    else
        qCWarning(lcConnection)
            << "The helper could not be called again: what the gone one left stays";
    // A cut stays, as the user left it; a tunnel that was up is over.
    if (wasConnected)
        setMode(Disconnected);
}

void ConnectionChain::takeHelperDeparture()
{
    if (!std::exchange(helperLeftMeanwhile, false))
        return;
    onHelperLeft();
}

void ConnectionChain::tryToReestablishConnection()
{
    qCDebug(lcConnection) << "tryToReestablishConnection";
    if (QuitAbort::hasBegun())
        return;
    if (needReestablish && !busy) {
        emit reestablishStarted();
        const OperationResult result = connect(lastServer);
        needReestablish = !result.success;
        emit reestablishFinished(result.success);
    }
    if (needReestablish)
        reestablishTimer.start(timing.reestablishPeriodMs);
}

void ConnectionChain::setMode(Mode m)
{
    mode_ = m;
    emit modeChanged();
    QCoreApplication::processEvents();
}

bool ConnectionChain::isThereInternet()
{
    return api.isThereInternet();
}

QList<QHostAddress> ConnectionChain::addressesOf(const QString& host)
{
    const QHostAddress literal(host);
    if (!literal.isNull())
        return {literal};
    return environment.resolveHost ? environment.resolveHost(host) : QList<QHostAddress>();
}

void ConnectionChain::guardTunnel(IConnection* entry, const VpnServerInformation& server)
{
    os::FirewallPolicy policy;
    policy.state = os::TunnelState::Connected;
    policy.tunnelDevice = entry->resolvers().device;
    policy.tunnelResolversOnly = !entry->resolvers().servers.isEmpty();
    policy.killSwitch = settings.isKillSwitch();
    policy.endpoints = serverEndpoints(entry, server);
    if (policy.killSwitch && policy.endpoints.isEmpty())
        qCWarning(lcConnection)
            << "The tunnel's server address is unknown: the kill switch lets nothing out";
    const os::SwitchResult laid = platform.guardTunnel(policy);
    guardLaid = true;
    serviceBlocked = false;
    if (laid.outcome == os::SwitchResult::Failed || laid.outcome == os::SwitchResult::Unavailable)
        qCWarning(lcConnection) << "Tunnel rules not laid:" << laid.detail;
    if (!policy.killSwitch)
        return;
    reestablishEndpoints = connectEndpoints(server, true);
}

QVector<os::VpnEndpoint> ConnectionChain::connectEndpoints(const VpnServerInformation& server,
                                                           bool wholeList)
{
    // Every protocol's ports on every listed server; their host names are looked up now, while
    // the tunnel carries the lookups, never while the network is cut.
    QVector<VpnServerInformation> servers{server};
    if (wholeList && environment.listedServers)
        servers += environment.listedServers();
    QVector<os::VpnEndpoint> ports;
    for (IConnection* protocol : {static_cast<IConnection*>(&ikev2Connection),
                                  static_cast<IConnection*>(&ovpnUdpConnection),
                                  static_cast<IConnection*>(&ovpnTcpConnection)})
        ports += protocol->serverPorts();
    QHash<QString, QList<QHostAddress>> looked;
    QVector<os::VpnEndpoint> endpoints;
    for (const VpnServerInformation& listed : servers) {
        if (listed.host.isEmpty()) // the service's own way: no server
            continue;
        if (!looked.contains(listed.host))
            looked.insert(listed.host, addressesOf(listed.host));
        for (const QHostAddress& address : looked.value(listed.host)) {
            for (os::VpnEndpoint endpoint : ports) {
                endpoint.address = address;
                if (!endpoints.contains(endpoint))
                    endpoints << endpoint;
            }
        }
    }
    for (const QString& text : environment.serviceUrls) {
        const QUrl url(text);
        const bool secure = url.scheme() == QLatin1String("https");
        for (const QHostAddress& address : addressesOf(url.host())) {
            os::VpnEndpoint endpoint;
            endpoint.address = address;
            endpoint.port = quint16(url.port(secure ? 443 : 80));
            endpoint.transport = os::VpnEndpoint::Tcp;
            if (!endpoints.contains(endpoint))
                endpoints << endpoint;
        }
    }
    // The VPN clients and the service client look host names up again while re-establishing.
    if (hasHostNames(servers))
        endpoints += resolverEndpoints();
    return endpoints;
}

bool ConnectionChain::hasHostNames(const QVector<VpnServerInformation>& servers) const
{
    for (const VpnServerInformation& listed : servers) {
        if (!listed.host.isEmpty() && QHostAddress(listed.host).isNull())
            return true;
    }
    for (const QString& text : environment.serviceUrls) {
        if (QHostAddress(QUrl(text).host()).isNull())
            return true;
    }
    return false;
}

QVector<os::VpnEndpoint> ConnectionChain::serverEndpoints(IConnection* entry,
                                                          const VpnServerInformation& server)
{
    QVector<os::VpnEndpoint> endpoints;
    for (const QHostAddress& address : addressesOf(server.host)) {
        for (os::VpnEndpoint endpoint : entry->serverPorts()) {
            endpoint.address = address;
            endpoints << endpoint;
        }
    }
    return endpoints;
}

QVector<os::VpnEndpoint> ConnectionChain::resolverEndpoints()
{
    QVector<os::VpnEndpoint> endpoints;
    if (!environment.systemResolvers)
        return endpoints;
    for (const QHostAddress& resolver : environment.systemResolvers()) {
        for (const os::VpnEndpoint::Transport transport :
             {os::VpnEndpoint::Udp, os::VpnEndpoint::Tcp}) {
            os::VpnEndpoint endpoint;
            endpoint.address = resolver;
            endpoint.port = 53;
            endpoint.transport = transport;
            endpoints << endpoint;
        }
    }
    return endpoints;
}

void ConnectionChain::guardConnecting(const VpnServerInformation& server)
{
    os::FirewallPolicy policy;
    policy.state = os::TunnelState::Connecting;
    policy.killSwitch = true;
    // Lockdown lets no lookup out: the resolvers alone come first, for the names below.
    if (settings.isBlockWhenDisconnected() && hasHostNames({server})) {
        policy.serviceEndpoints = resolverEndpoints();
        layConnecting(policy);
    }
    policy.serviceEndpoints = connectEndpoints(server, false);
    layConnecting(policy);
}

void ConnectionChain::layConnecting(const os::FirewallPolicy& policy)
{
    const os::SwitchResult laid = platform.guardTunnel(policy);
    guardLaid = true;
    serviceBlocked = false;
    if (laid.outcome == os::SwitchResult::Failed || laid.outcome == os::SwitchResult::Unavailable)
        qCWarning(lcConnection) << "Connecting rules not laid:" << laid.detail;
}

bool ConnectionChain::openServiceWay()
{
    if (!settings.isBlockWhenDisconnected() || busy || guardLaid || mode_ == Connected)
        return false;
    qCInfo(lcConnection) << "Locked down: the service's own addresses are let out for its requests";
    guardConnecting(VpnServerInformation());
    return true;
}

void ConnectionChain::closeServiceWay()
{
    // A connect that began meanwhile owns the rules now.
    if (busy || !guardLaid || mode_ == Connected)
        return;
    liftGuard();
}

void ConnectionChain::guardReestablishing()
{
    os::FirewallPolicy policy;
    policy.state = os::TunnelState::Reestablishing;
    policy.killSwitch = true;
    policy.serviceEndpoints = reestablishEndpoints;
    const os::SwitchResult laid = platform.guardTunnel(policy);
    guardLaid = true;
    serviceBlocked = false;
    if (laid.outcome == os::SwitchResult::Failed || laid.outcome == os::SwitchResult::Unavailable)
        qCWarning(lcConnection) << "Re-establishment rules not laid:" << laid.detail;
}

void ConnectionChain::holdBlock(IConnection* entry, const VpnServerInformation& server)
{
    // The same server on the same protocol, nothing else: the service is asked only through
    // the tunnel once it is back. A server known by name is looked up again by its client.
    os::FirewallPolicy policy;
    policy.state = os::TunnelState::Reestablishing;
    policy.killSwitch = true;
    policy.endpoints = serverEndpoints(entry, server);
    if (QHostAddress(server.host).isNull())
        policy.serviceEndpoints = resolverEndpoints();
    const os::SwitchResult laid = platform.guardTunnel(policy);
    guardLaid = true;
    serviceBlocked = true;
    if (laid.outcome == os::SwitchResult::Failed || laid.outcome == os::SwitchResult::Unavailable)
        qCWarning(lcConnection) << "The block while re-establishing was not laid:" << laid.detail;
}

void ConnectionChain::liftGuard()
{
    guardLaid = false;
    serviceBlocked = false;
    const os::SwitchResult lifted = platform.unguardTunnel();
    if (lifted.outcome != os::SwitchResult::Done && lifted.outcome != os::SwitchResult::NothingToDo)
        qCWarning(lcConnection) << "Tunnel rules not lifted:" << lifted.detail;
}

void ConnectionChain::dropCurrent()
{
    heldForSleep = false;
    currentIndex = -1;
    currentServer = VpnServerInformation();
}

} // namespace korvane
