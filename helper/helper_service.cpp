/*
 * Serves the privileged helper's D-Bus methods. Each method hands a lambda to serve, which defers
 * the reply, lets the CallerGate admit the caller, binds the tunnel to the first client admitted,
 * and then sends the act's answer or passes it to the gate as a refusal. Routes, dial-up entries
 * and OpenVPN devices go into m_record as they are laid, so tearDown (when the client leaves) and
 * clearLeftovers (for an earlier helper's remains) can undo them. Firewall policies pass through
 * enforce, which applies each one and stores its resting form in the FirewallStore; enforceStored
 * applies that stored form again. Update installs bypass serve and use their own gate and the
 * UpdateInstaller.
 */
#include "helper_service.h"

#include "bus_signal.h"
#include "call_checks.h"
#include "caller_gate.h"
#include "helper_adaptors.h"
#include "helper_log.h"
#include "openvpn_config_check.h"
#include "os/helper/helper_protocol.h"
#include "os/linux/linux_openvpn_process.h"
#include "os/linux/tun_device.h"
#include "os/package_signature.h"
#include "polkit_authority.h"
#include "tunnel_resolvers.h"
#include "update_installer.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QtConcurrent>

#include <algorithm>
#include <net/if.h>

namespace korvane::helper {

namespace {

// InvalidArgument is the error name serve looks for: an answer carrying it goes to the gate's
// refuse rather than straight onto the bus.
QDBusMessage refusal(const QDBusMessage& call, const QString& what, const QString& why)
{
    return call.createErrorReply(error::InvalidArgument,
                                 QStringLiteral("%1 refused: %2").arg(what, why));
}

/// A firewall act's answer: whether it changed anything, or why it failed.
QDBusMessage switchAnswer(const QDBusMessage& call, const os::SwitchResult& r)
{
    // Done and NothingToDo both succeed, and only Done replies true. Unavailable and Failed become
    // error replies carrying the detail, and any outcome outside the switch also falls through to
    // Failed.
    switch (r.outcome) {
    case os::SwitchResult::Done:
    case os::SwitchResult::NothingToDo:
        return call.createReply(r.outcome == os::SwitchResult::Done);
    case os::SwitchResult::Unavailable:
        return call.createErrorReply(error::Unavailable, r.detail);
    case os::SwitchResult::Failed:
        break;
    }
    return call.createErrorReply(error::Failed, r.detail);
}

/// The firewall's answer: whether anything changed and the state in force before (-1: none).
QDBusMessage firewallAnswer(const QDBusMessage& call, const os::FirewallResult& r)
{
    // Failures reuse switchAnswer. A success replies with two values, whether anything changed and
    // the earlier state as an int; when no earlier policy is known, the second value is -1.
    if (r.result.outcome != os::SwitchResult::Done &&
        r.result.outcome != os::SwitchResult::NothingToDo)
        return switchAnswer(call, r.result);
    return call.createReply(QVariantList{r.result.outcome == os::SwitchResult::Done,
                                         r.previous ? int(*r.previous) : -1});
}

/// A dial-up act's answer: `values` when it succeeded, else its error.
QDBusMessage dialUpAnswer(const QDBusMessage& call, const os::DialUpResult& r,
                          const QVariantList& values = {})
{
    // On failure, `values` is not sent: error::ofDialUp maps the error to a bus error name and the
    // message is kept.
    if (r.ok())
        return call.createReply(values);
    return call.createErrorReply(error::ofDialUp(r.error), r.message);
}

QDBusMessage routeAnswer(const QDBusMessage& call, int code, const char* act)
{
    // Every code other than RouteOk becomes an error reply, RouteAlreadyExists and RouteNotFound
    // included, even though the callers keep or drop the record entry for those as if the act had
    // succeeded.
    if (code == os::RouteOk)
        return call.createReply();
    return call.createErrorReply(
        error::ofRoute(code),
        QStringLiteral("The route could not be %1 (code %2)").arg(act).arg(code));
}

qint64 monotonicMs()
{
    // The static clock starts on the first call, so the values are milliseconds since then and are
    // only comparable with each other; both gates take this function as their time source.
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

QString switchText(const os::SwitchResult& r)
{
    return QStringLiteral("outcome %1, code %2 %3").arg(r.outcome).arg(r.code).arg(r.detail);
}

/// The helper's OpenVPN devices: the helper makes and names them, and removes only these.
const QString devicePrefix = QStringLiteral("korvtun");

/// The update's check waits as long as an administrator may take to type a password, with room
/// for the copy and the check before the program stops waiting.
CallerGate::Limits updateGateLimits()
{
    // The gate's authorization wait is the install call's timeout less 30 seconds; if
    // installUpdateMs were 300000, the gate would allow 270000 ms.
    CallerGate::Limits limits;
    limits.authorizationMs = CallTimeouts().installUpdateMs - 30000;
    limits.act = QStringLiteral("install an update");
    return limits;
}

} // namespace

HelperService::HelperService(QDBusConnection bus, QDBusConnection queries, HelperSettings settings,
                             HelperFacilities facilities, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_queries(std::move(queries)),
      m_settings(std::move(settings)), m_os(std::move(facilities)),
      m_gate(new CallerGate(m_bus, m_queries, polkitAction, {}, monotonicMs, this)),
      m_updateGate(new CallerGate(m_bus, m_queries, updatePolkitAction, updateGateLimits(),
                                  monotonicMs, this)),
      // Blocking waits: a stop is never interrupted by the next call or a departure.
      m_openVpn(std::make_unique<os::LinuxOpenVpnProcess>(
          m_settings.openVpnProgram, m_settings.runtimeDir + QStringLiteral("/openvpn.json"),
          os::LinuxOpenVpnProcess::Waits::Blocking)),
      m_watcher(new QDBusServiceWatcher(this)),
      m_record(m_settings.runtimeDir + QStringLiteral("/session.json")),
      m_firewallStore(m_settings.firewallStore),
      m_updates(new UpdateInstaller(m_bus, UpdateInstallerSettings::fromEnvironment(),
                                    *m_updateGate, this))
{
    // The bus's view of this object: one adaptor per interface, each calling the methods below.
    new TunnelAdaptor(this);
    new FirewallAdaptor(this);
    new ResolverAdaptor(this);
    new DialUpAdaptor(this);
    new UpdateAdaptor(this);
    // Each tick calls keepTunnelResolvers. The timer runs only while the tunnel's resolvers are in
    // use: UseTunnelResolvers starts it and restoreResolvers stops it.
    m_resolverWatch.setInterval(m_settings.resolverWatchMs);
    connect(&m_resolverWatch, &QTimer::timeout, this, &HelperService::keepTunnelResolvers);
    // Departures are heard on the quiet connection: a flood of calls does not delay them.
    m_watcher->setConnection(m_queries);
    // Only unregistrations are watched: they are how clientLeft learns that the controlling client
    // is gone.
    m_watcher->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &HelperService::clientLeft);
    // What OpenVPN prints is for the client to read; the helper never takes a fact from it, as
    // a hostile server chooses some of it (its certificate's names, its messages).
    connect(m_openVpn.get(), &os::OpenVpnProcess::outputReady, this, [this] {
        // An empty take is not forwarded, so the client receives no blank output signals.
        const QString text = m_openVpn->takeOutput();
        if (!text.isEmpty())
            signalClient(&TunnelAdaptor::OpenVpnOutput, {text});
    });
    connect(m_openVpn.get(), &os::OpenVpnProcess::ended, this, [this] {
        // signalClient drops this when no client holds the tunnel, for example after clientLeft
        // has already run.
        signalClient(&TunnelAdaptor::OpenVpnExited,
                     {m_openVpn->exitCode(), m_openVpn->endedBySignal()});
    });
}

HelperService::~HelperService()
{
    // The client's end during the teardown below has nobody left to tell.
    m_openVpn->disconnect(this);
    // Zero grace: the process is stopped without waiting, and the helper-made device is removed if
    // one exists.
    stopOpenVpn(0);
}

// Undoes an earlier helper's recorded work in this order: OpenVPN client, devices, routes, dial-up
// entries, the dialer, resolvers and finally the stored firewall policy. A RouteNotFound counts as
// already gone.
void HelperService::clearLeftovers()
{
    if (m_openVpn->stopLeftover(m_settings.departureGraceMs))
        qCWarning(lcHelper, "Stopped an OpenVPN client that an earlier helper left running");
    const QStringList devices = m_record.devices();
    for (const QString& device : devices)
        removeDevice(device);
    const QVector<os::RouteRow> routes = m_record.routes();
    for (const os::RouteRow& row : routes) {
        const int code = m_os.routes->deleteRoute(row);
        if (code != os::RouteOk && code != os::RouteNotFound)
            qCWarning(lcHelper, "A route an earlier helper laid could not be removed (code %d)",
                      code);
    }
    const QStringList entries = m_record.entries();
    for (const QString& entry : entries) {
        const os::DialUpResult r = m_os.dialer->deleteEntry(entry);
        if (!r.ok())
            qCWarning(lcHelper, "A dial-up entry an earlier helper loaded could not be removed: %s",
                      qPrintable(r.message));
    }
    // A killed helper's own charon, and with it the tunnels it held.
    m_os.dialer->shutDown();
    restoreResolvers();
    // Applied after the other removals, so the stored policy, or the default one when nothing is
    // stored, replaces whatever firewall rules the earlier run left.
    enforceStored();
    if (!routes.isEmpty() || !entries.isEmpty())
        qCWarning(lcHelper,
                  "Removed %d routes and %d dial-up entries an earlier helper left behind",
                  int(routes.size()), int(entries.size()));
    // Cleared even when some removals failed; those failures are only logged.
    m_record.clear();
}

void HelperService::tearDown()
{
    // Bumping the session marks any dial still running as belonging to a departed client, so
    // IkeDial's finish handler takes down a tunnel that comes up late.
    ++m_session;
    stopOpenVpn(m_settings.departureGraceMs);
    const QStringList entries = m_record.entries();
    // dropEntry takes each entry off the record even when the dialer cannot delete it.
    for (const QString& entry : entries)
        dropEntry(entry);
    m_os.dialer->shutDown();
    const QVector<os::RouteRow> routes = m_record.routes();
    for (const os::RouteRow& row : routes) {
        const int code = m_os.routes->deleteRoute(row);
        if (code != os::RouteOk && code != os::RouteNotFound)
            qCWarning(lcHelper, "A tunnel route could not be removed (code %d)", code);
    }
    m_record.clear();
    // Dialled devices are forgotten, so later route and firewall checks no longer accept them.
    m_dialledDevices.clear();
    restoreResolvers();
    // The kill switch's rules stay like the cut: without them the network would be open until
    // the interface's next start.
    const bool tunnelState = m_firewallPolicy.state == os::TunnelState::Connecting ||
                             m_firewallPolicy.state == os::TunnelState::Connected ||
                             m_firewallPolicy.state == os::TunnelState::Reestablishing;
    // Example: a Connected policy with the kill switch on is left as it is, so its blocking rules
    // stay. With the kill switch off, or in state Cut, the resting form is enforced, which turns
    // Connected into Disconnected.
    if (!(tunnelState && m_firewallPolicy.killSwitch))
        enforce(FirewallStore::resting(m_firewallPolicy));
}

void HelperService::keepTunnelResolvers()
{
    // m_keepFailure holds the last error that was logged; a success clears it, so the same failure
    // after a good pass is logged again.
    bool rewritten = false;
    QString error;
    if (!m_os.resolverConfig->keepTunnelResolvers(rewritten, error)) {
        // Told once per cause: a file the helper may not write fails at every look.
        if (error != m_keepFailure)
            qCWarning(lcHelper, "The tunnel's resolvers could not be put back: %s",
                      qPrintable(error));
        m_keepFailure = error;
        return;
    }
    m_keepFailure.clear();
    if (rewritten)
        qCWarning(lcHelper,
                  "The resolver configuration was rewritten while the tunnel's was in force: the "
                  "tunnel's resolvers are back, and the new configuration is the one restored "
                  "at disconnect");
}

bool HelperService::restoreResolvers(bool& changed, QString& error)
{
    // The watch stops first, so a later tick cannot put the tunnel's resolvers back over the
    // restored configuration.
    m_resolverWatch.stop();
    m_keepFailure.clear();
    return m_os.resolverConfig->restore(changed, error);
}

// The logging form, for callers with nobody to answer, such as tearDown and clearLeftovers.
void HelperService::restoreResolvers()
{
    bool changed = false;
    QString error;
    if (!restoreResolvers(changed, error))
        qCWarning(lcHelper, "The resolver configuration could not be put back: %s",
                  qPrintable(error));
    else if (changed)
        qCInfo(lcHelper, "The resolver configuration was put back");
}

os::FirewallResult HelperService::enforce(const os::FirewallPolicy& policy)
{
    // On failure, neither m_firewallPolicy nor the store is touched, so both keep describing the
    // last policy that took effect.
    const os::FirewallResult r = m_os.firewall->apply(policy);
    if (r.result.outcome != os::SwitchResult::Done &&
        r.result.outcome != os::SwitchResult::NothingToDo) {
        qCWarning(lcHelper, "The firewall policy (state %d) is not in force: %s", int(policy.state),
                  qPrintable(switchText(r.result)));
        return r;
    }
    // Kept as they were: what is in force (and stored) is the earlier policy.
    if (policy.keepInForce && r.previous)
        return r;
    // m_firewallPolicy keeps the full policy (kill switch included) for tearDown's decision, while
    // the store receives it and keeps only its resting form. A failed save is logged but leaves
    // the returned result unchanged.
    m_firewallPolicy = policy;
    QString error;
    if (!m_firewallStore.save(policy, error))
        qCWarning(lcHelper, "The resting firewall policy was not stored: %s", qPrintable(error));
    return r;
}

void HelperService::enforceStored()
{
    QString error;
    // load fills error both for an unreadable store and for a damaged one, and returns lockdown in
    // both cases.
    const std::optional<os::FirewallPolicy> stored = m_firewallStore.load(error);
    if (!error.isEmpty())
        qCWarning(lcHelper, "%s: the network is blocked until lockdown is switched off",
                  qPrintable(error));
    // When nothing is stored, the default policy is enforced, and through enforce it is stored in
    // turn.
    const os::FirewallResult r = enforce(stored.value_or(os::FirewallPolicy()));
    // r.previous is what was in force before. Any state other than Cut, Disconnected or Error
    // means an earlier run's tunnel rules were still loaded and have now been replaced.
    const bool tunnelLeft = r.previous && *r.previous != os::TunnelState::Cut &&
                            *r.previous != os::TunnelState::Disconnected &&
                            *r.previous != os::TunnelState::Error;
    if (tunnelLeft)
        qCWarning(lcHelper, "Lifted the tunnel rules an earlier run left in place");
    if (stored && !stored->isOpen())
        qCInfo(lcHelper, "The stored firewall policy is in force (state %d, lockdown %s)",
               int(stored->state), stored->lockdown ? "on" : "off");
}

void HelperService::removeDevice(const QString& device)
{
    QString error;
    // The record drops a device only once it is gone; on failure the name stays recorded and the
    // error is logged.
    if (os::tun_device::remove(device, devicePrefix, error))
        m_record.removeDevice(device);
    else
        qCWarning(lcHelper, "The tunnel device %s could not be removed: %s", qPrintable(device),
                  qPrintable(error));
}

void HelperService::stopOpenVpn(int graceMs)
{
    m_openVpn->stop(graceMs);
    // Without a device name no device was made, so only the process stop above applies.
    if (m_openVpnDevice.name.isEmpty())
        return;
    removeDevice(m_openVpnDevice.name);
    // Reset after removal, so ownDevices no longer offers the removed device to route, firewall or
    // resolver checks.
    m_openVpnDevice = {};
    m_openVpn->setDevice(QString());
}

call_checks::OwnDevices HelperService::ownDevices() const
{
    // The OpenVPN device comes first when present, and ApplyFirewall takes the first entry as its
    // default tunnel device.
    call_checks::OwnDevices devices;
    if (!m_openVpnDevice.name.isEmpty())
        devices << m_openVpnDevice;
    return devices + m_dialledDevices;
}

void HelperService::dropEntry(const QString& entryName)
{
    const os::DialUpResult r = m_os.dialer->deleteEntry(entryName);
    if (!r.ok())
        qCWarning(lcHelper, "The dial-up entry could not be removed: %s", qPrintable(r.message));
    // The entry leaves the record even when deletion failed, unlike IkeDeleteEntry, which keeps a
    // failed entry recorded.
    m_record.removeEntry(entryName);
}

void HelperService::clientLeft(const QString& client)
{
    // Departures of any other bus name are ignored.
    if (client != m_client)
        return;
    qCInfo(lcHelper, "The controlling client left the bus; taking the tunnel down");
    m_watcher->removeWatchedService(client);
    m_client.clear();
    tearDown();
}

// The first admitted caller becomes the controlling client, and the same name is always let back
// in. Example: while ":1.40" holds the tunnel, a call from ":1.52" gets false; once ":1.40"
// leaves, the next caller claims it.
bool HelperService::claim(const QString& client)
{
    if (m_client == client)
        return true;
    if (!m_client.isEmpty())
        return false;
    m_client = client;
    m_watcher->addWatchedService(client);
    // It may have left before the watch began; then it never comes back under that name.
    if (!m_queries.interface()->isServiceRegistered(client)) {
        clientLeft(client);
        return false;
    }
    return true;
}

void HelperService::serve(Act act)
{
    // Every reply is sent later from the gate's callback, which receives the call message captured
    // now.
    setDelayedReply(true);
    m_gate->admit(message(), [this, act = std::move(act)](const QDBusMessage& call) {
        if (!claim(call.service())) {
            m_gate->refuse(call, RefusalLog::Reason::Busy,
                           QStringLiteral("Another client controls the VPN tunnel"));
            return;
        }
        // An act that returns an empty QDBusMessage answers later by itself, as IkeDial does when
        // its dial ends. InvalidArgument errors go to the gate's refuse with Reason::Argument.
        const QDBusMessage answer = act(call);
        if (answer.type() == QDBusMessage::ErrorMessage &&
            answer.errorName() == error::InvalidArgument)
            m_gate->refuse(call, RefusalLog::Reason::Argument, answer.errorMessage(), answer);
        else if (answer.type() != QDBusMessage::InvalidMessage)
            m_bus.send(answer);
    });
}

template <typename Signal>
void HelperService::signalClient(Signal signal, const QVariantList& arguments)
{
    // With no controlling client, the signal is dropped.
    if (m_client.isEmpty())
        return;
    // Addressed to the controlling client only: the tunnel's log is nobody else's business.
    m_bus.send(targetedSignal(m_client, signal, arguments));
}

void HelperService::Authorize()
{
    // Only passes the gate and claims the tunnel for the caller; the empty reply tells the client
    // it now controls the helper.
    serve([](const QDBusMessage& call) { return call.createReply(); });
}

bool HelperService::ApplyFirewall(const os::FirewallPolicy& policy, int& /*previous*/)
{
    // Captured mutable so that the default tunnel device can be filled in before the policy is
    // enforced; the out parameter and return value are unused, as firewallAnswer sends the real
    // reply.
    serve([this, policy = policy](const QDBusMessage& call) mutable {
        const call_checks::OwnDevices ours = ownDevices();
        // The policy is judged against the helper's own devices only.
        const QString why = call_checks::firewallPolicy(policy, ours, call_checks::isTunnelDevice);
        if (!why.isEmpty())
            return refusal(call, QStringLiteral("Firewall policy"), why);
        // Not known to the client: the helper's own device, rather than any tunnel device
        // (another user's among them).
        if (policy.tunnelDevice.isEmpty() && !ours.isEmpty())
            policy.tunnelDevice = ours.first().name;
        const os::FirewallResult r = enforce(policy);
        qCInfo(lcHelper,
               "Firewall policy (state %d, kill switch %s, lockdown %s, local network %s, "
               "%d endpoints): %s",
               int(policy.state), policy.killSwitch ? "on" : "off", policy.lockdown ? "on" : "off",
               policy.allowLan ? "on" : "off",
               int(policy.endpoints.size() + policy.serviceEndpoints.size()),
               qPrintable(switchText(r.result)));
        return firewallAnswer(call, r);
    });
    return {};
}

bool HelperService::ResetFirewall(int& /*previous*/)
{
    serve([this](const QDBusMessage& call) {
        // A default policy is enforced and saved like any other, so the store follows the reset.
        const os::FirewallResult r = enforce(os::FirewallPolicy());
        qCInfo(lcHelper, "Firewall reset: %s", qPrintable(switchText(r.result)));
        return firewallAnswer(call, r);
    });
    return {};
}

void HelperService::AddTunnelRoute(const os::RouteRow& route)
{
    serve([this, route](const QDBusMessage& call) {
        const QString why =
            call_checks::tunnelRoute(route, ownDevices(), call_checks::isTunnelDevice);
        if (!why.isEmpty())
            return refusal(call, QStringLiteral("Route"), why);
        // On record first: a helper killed in between still leaves a trace for the next one.
        m_record.addRoute(route);
        const int code = m_os.routes->addRoute(route);
        // RouteAlreadyExists keeps the record entry, and the client still receives an error reply
        // for it.
        if (code != os::RouteOk && code != os::RouteAlreadyExists)
            m_record.removeRoute(route);
        return routeAnswer(call, code, "added");
    });
}

void HelperService::DeleteTunnelRoute(const os::RouteRow& route)
{
    serve([this, route](const QDBusMessage& call) {
        // A route of its own the helper removes even once its device has gone.
        const QString why =
            m_record.routes().contains(route)
                ? QString()
                : call_checks::tunnelRoute(route, ownDevices(), call_checks::isTunnelDevice);
        if (!why.isEmpty())
            return refusal(call, QStringLiteral("Route"), why);
        const int code = m_os.routes->deleteRoute(route);
        // RouteNotFound also drops the entry from the record, as the route is gone either way.
        if (code == os::RouteOk || code == os::RouteNotFound)
            m_record.removeRoute(route);
        return routeAnswer(call, code, "removed");
    });
}

void HelperService::IkeWriteEntry(const QString& entryName, int kind, const QString& host,
                                  const QString& user)
{
    serve([=](const QDBusMessage& call) {
        const QString why = call_checks::entryValues(entryName, host, user);
        if (!why.isEmpty())
            return refusal(call, QStringLiteral("Dial-up entry"), why);
        // Recorded before the write, as routes are, and taken off the record again if the write
        // fails.
        m_record.addEntry(entryName);
        const os::DialUpResult r =
            m_os.dialer->writeEntry(entryName, os::DialUpKind(kind), host, user);
        if (!r.ok())
            m_record.removeEntry(entryName);
        return dialUpAnswer(call, r);
    });
}

QString HelperService::IkeDial(const QString& entryName, const QString& user,
                               const QString& password, QStringList&)
{
    serve([=](const QDBusMessage& call) {
        const QString why = call_checks::dialValues(entryName, user, password);
        if (!why.isEmpty())
            return refusal(call, QStringLiteral("Dial"), why);
        // Only an entry this helper wrote, and has on record, can be dialled.
        if (!m_record.entries().contains(entryName)) {
            return call.createErrorReply(error::NotFound,
                                         QStringLiteral("no entry of that name was written"));
        }
        // The dial waits for the server; the helper keeps serving (and watching its client)
        // meanwhile.
        os::IIkeDialer* dialer = m_os.dialer.get();
        auto* watcher = new QFutureWatcher<os::DialUpResult>(this);
        const quint64 session = m_session;
        connect(watcher, &QFutureWatcher<os::DialUpResult>::finished, this,
                [this, watcher, call, entryName, session] {
                    watcher->deleteLater();
                    const os::DialUpResult r = watcher->result();
                    if (session != m_session && r.ok()) {
                        // The client left while the dial ran: a tunnel that came up late
                        // goes down at once.
                        m_os.dialer->deleteEntry(entryName);
                    } else if (r.ok() && !r.device.isEmpty()) {
                        // Charon's own device, by the index it has now: charon is the helper's.
                        // A device of an earlier dial by that name is gone (charon makes its
                        // device anew when it starts again), and would otherwise be found first.
                        const quint32 index = if_nametoindex(r.device.toLatin1().constData());
                        // if_nametoindex gives 0 when no such interface exists; then the device is
                        // not added, and checks against own devices will not accept it.
                        if (index != 0) {
                            m_dialledDevices.erase(
                                std::remove_if(m_dialledDevices.begin(), m_dialledDevices.end(),
                                               [&r](const call_checks::OwnDevice& own) {
                                                   return own.name == r.device;
                                               }),
                                m_dialledDevices.end());
                            m_dialledDevices << call_checks::OwnDevice{r.device, index};
                        }
                    }
                    QStringList dnsServers;
                    for (const QHostAddress& server : r.dnsServers)
                        dnsServers << server.toString();
                    // Sent in every case, including after the entry was deleted for a departed
                    // client; dialUpAnswer sends the device and servers only on success.
                    m_bus.send(dialUpAnswer(call, r, {r.device, dnsServers}));
                });
        watcher->setFuture(QtConcurrent::run([dialer, entryName, user, password] {
            return dialer->dial(entryName, user, password);
        }));
        // The empty message tells serve that the reply comes later, from the watcher.
        return QDBusMessage();
    });
    return {};
}

bool HelperService::IkeIsConnected(const QString& entryName)
{
    serve([this, entryName](const QDBusMessage& call) {
        const bool ours = m_record.entries().contains(entryName);
        // An entry not on record answers false without asking the dialer.
        return call.createReply(ours && m_os.dialer->isConnected(entryName));
    });
    return {};
}

void HelperService::IkeHangUp(const QString& entryName)
{
    serve([this, entryName](const QDBusMessage& call) {
        // Only an entry of ours is hung up; another program's connection is never touched.
        os::DialUpResult r;
        if (m_record.entries().contains(entryName))
            r = m_os.dialer->hangUp(entryName);
        return dialUpAnswer(call, r);
    });
}

void HelperService::IkeDeleteEntry(const QString& entryName)
{
    serve([this, entryName](const QDBusMessage& call) {
        os::DialUpResult r;
        if (m_record.entries().contains(entryName)) {
            r = m_os.dialer->deleteEntry(entryName);
            // A failed delete keeps the entry recorded, so tearDown or clearLeftovers tries again.
            if (r.ok())
                m_record.removeEntry(entryName);
        }
        return dialUpAnswer(call, r);
    });
}

void HelperService::StartOpenVpn(const QString& configText)
{
    serve([this, configText](const QDBusMessage& call) {
        const ConfigCheck check = checkOpenVpnConfig(configText);
        // An InvalidArgument reply, so serve passes a rejected configuration to the gate's refuse.
        if (!check.ok)
            return call.createErrorReply(error::InvalidArgument, check.reason);
        // Any running client and its device go first, so at most one OpenVPN device is in use.
        stopOpenVpn(m_settings.stopGraceMs);
        // The tunnel's device is one the helper made, never one OpenVPN reports: the server
        // has a say in what OpenVPN prints.
        QString error;
        const os::tun_device::Made made = os::tun_device::make(devicePrefix, error);
        if (made.isNull())
            return call.createErrorReply(
                error::Failed, QStringLiteral("No tunnel device could be made: %1").arg(error));
        // Recorded before the start, so a helper killed during startup leaves the device for
        // clearLeftovers.
        m_record.addDevice(made.name);
        m_openVpnDevice = {made.name, made.index};
        m_openVpn->setDevice(made.name);
        const os::OpenVpnProcess::StartResult started = m_openVpn->start(configText);
        if (!started.started()) {
            // stopOpenVpn(0) removes the new device and clears m_openVpnDevice, so nothing half
            // set up remains.
            stopOpenVpn(0);
            return call.createErrorReply(
                error::Failed,
                QStringLiteral("OpenVPN could not be started: %1").arg(started.detail));
        }
        return call.createReply();
    });
}

void HelperService::StopOpenVpn()
{
    serve([this](const QDBusMessage& call) {
        stopOpenVpn(m_settings.stopGraceMs);
        return call.createReply();
    });
}

void HelperService::UseTunnelResolvers(const QString& device, const QStringList& servers)
{
    serve([this, device, servers](const QDBusMessage& call) {
        QList<QHostAddress> addresses;
        // An unparsable string becomes a null address and is left for tunnelResolvers to judge.
        for (const QString& server : servers)
            addresses << QHostAddress(server);
        const QString why =
            call_checks::tunnelResolvers(device, addresses, ownDevices(),
                                         call_checks::isTunnelDevice, call_checks::deviceTowards);
        if (!why.isEmpty())
            return refusal(call, QStringLiteral("Resolvers"), why);
        QString error;
        if (!m_os.resolverConfig->useTunnelResolvers(device, addresses, error))
            return call.createErrorReply(error::Failed, error);
        // Started only after the switch succeeded, so keepTunnelResolvers runs only while the
        // tunnel's resolvers are in force.
        m_resolverWatch.start();
        qCInfo(lcHelper, "The tunnel's %d resolvers are in use", int(addresses.size()));
        return call.createReply();
    });
}

bool HelperService::RestoreResolvers()
{
    serve([this](const QDBusMessage& call) {
        bool changed = false;
        QString error;
        if (!restoreResolvers(changed, error))
            return call.createErrorReply(error::Failed, error);
        return call.createReply(changed);
    });
    return {};
}

} // namespace korvane::helper

namespace korvane::helper {

QString HelperService::InstallUpdate(const QDBusUnixFileDescriptor& package,
                                     const QByteArray& signature)
{
    // Bypasses serve: the update gate admits the caller, and no tunnel claim is made, so any
    // caller the update gate admits may install, not only the controlling client.
    setDelayedReply(true);
    const QDBusMessage call = message();
    // Bounded before polkit is asked: a detached signature has one size.
    if (signature.size() != os::DETACHED_SIGNATURE_BYTES) {
        m_updates->refuse(
            call,
            QStringLiteral("the signature is not %1 bytes").arg(os::DETACHED_SIGNATURE_BYTES));
        return {};
    }
    m_updateGate->admit(call, [this, package, signature](const QDBusMessage& admitted) {
        // The installer answers the admitted call itself; this method only hands it over.
        m_updates->install(admitted, package, signature);
    });
    return {};
}

QString HelperService::UpdateOutcome(QString&, QString&)
{
    // How the last install ended is no secret: the update launcher asks without a password.
    setDelayedReply(true);
    // No gate is asked: the outcome goes straight back to any caller.
    m_bus.send(m_updates->outcome(message()));
    return {};
}

} // namespace korvane::helper
