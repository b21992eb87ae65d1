/*
 * Implements the platform layer for dial-up VPN tunnels, split routes, tunnel DNS resolvers, the
 * start-up entry and a firewall kill switch, all through the facilities in m_os. Public calls wrap
 * force* workers in catchAll, so an exception becomes a failed OperationResult. An IKEv2 connect
 * writes the entry, dials, finds the adapter by the entry's name and, when elevated, adds two /1
 * routes per family through it. Each route laid is recorded in m_tunnelRoutes under a mutex, so
 * disconnect and failed connects can delete it. enforce merges m_tunnelPolicy, m_cut, m_lockdown
 * and m_allowLan into one firewall policy, and learn reads once what is already in force.
 */
#include "windows_platform.h"

#include "log_categories.h"
#include "os/linux/linux_tcp_table.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QMutexLocker>
#include <QRegularExpression>
#include <exception>

namespace korvane {

namespace {

/// Name of the program's start-up entry.
const QString REGISTRY_VARIABLE_NAMME = QStringLiteral("KORVANE");

// Local TCP port that IsRdpListening looks for in the listen state.
const quint16 remoteDesktopPort = 3389;

/// The program's own dial-up entries; the IKEv2 one is also its tunnel adapter's name.
const QString pptpConnectionName = QStringLiteral("KORVANE PPTP");
const QString l2tpConnectionName = QStringLiteral("KORVANE L2TP");
const QString IKEv2ConnectionName = QStringLiteral("KORVANE IKEv2");

/// Runs a worker and turns anything it throws into the failure given, so nothing leaves the
/// platform layer.
template <typename Result, typename Worker> Result catchAll(Result onException, Worker worker)
{
    try {
        return worker();
    } catch (const std::exception& e) {
        qCWarning(lcPlatform) << "Platform operation failed:" << e.what();
    } catch (...) {
        qCWarning(lcPlatform) << "Platform operation failed";
    }
    // Both handlers fall through to here, so the worker's own result is returned only when it
    // finishes without throwing.
    return onException;
}

/// What differs between the IPv4 and the IPv6 pair of split routes.
struct RouteFamily
{
    QAbstractSocket::NetworkLayerProtocol protocol;
    // Log lines for each step of laying the pair, picked by family so addRoutePair stays the same
    // for both.
    const char* addingLine;
    const char* notFoundLine;
    const char* addressLine;
    const char* firstDestination;
    const char* secondDestination;
    const char* firstFailureLine;
    const char* secondFailureLine;
    // Logged before the first route is rolled back; it is null for IPv6, which rolls back without
    // the line.
    const char* rollbackLine;
    // Member pointer that selects this family's interface index, read as adapter.*index.
    quint32 AdapterInfo::*index;
    /// A pattern the next-hop address text must match, or none.
    const char* addressPattern;
};

const RouteFamily ipv4Family = {QAbstractSocket::IPv4Protocol,
                                "Adding routes IPv4...",
                                "ERROR: Adapter IPv4 Address not found! Route hasn't added",
                                "IPv4 Address",
                                "0.0.0.0",
                                "128.0.0.0",
                                "ERROR Creating route 0.0.0.0 128.0.0.0",
                                "ERROR Creating route 128.0.0.0 128.0.0.0",
                                "Deleting route 0.0.0.0 128.0.0.0...",
                                &AdapterInfo::ipv4Index,
                                nullptr};

// The ^fe80: pattern limits the IPv6 next hop to an address whose text starts with fe80:.
const RouteFamily ipv6Family = {QAbstractSocket::IPv6Protocol,
                                "Adding routes IPv6...",
                                "ERROR: Adapter IPv6 Address not found! Route hasn't added",
                                "IPv6 Address",
                                "::",
                                "8000::",
                                "ERROR Creating route ::/1",
                                "ERROR Creating route 8000::/1",
                                nullptr,
                                &AdapterInfo::ipv6Index,
                                "^fe80:"};

QString routeText(const os::RouteRow& row)
{
    return QStringLiteral("%1/%2 if %3 via %4")
        .arg(row.destination.toString())
        .arg(row.prefixLength)
        .arg(row.interfaceIndex)
        .arg(row.gateway.isNull() ? QStringLiteral("link") : row.gateway.toString());
}

/// A critical line with the dial-up layer's code; its reason goes to the debug log.
void logFailure(const char* line, const os::DialUpResult& result)
{
    qCCritical(lcPlatform) << line << result.code();
    qCDebug(lcPlatform).noquote() << "Dial-up layer:" << result.message;
}

const char* tcpStateName(int state)
{
    static const char* const names[] = {"CLOSED",      "LISTEN",     "SYN-SENT",   "SYN-RECEIVED",
                                        "ESTABLISHED", "FIN-WAIT-1", "FIN-WAIT-2", "CLOSE-WAIT",
                                        "CLOSING",     "LAST-ACK",   "TIME-WAIT",  "DELETE-TCB"};
    // States 1 to 12 index the table from 0, so state 2 gives LISTEN; any other value gets the
    // fallback text.
    return state >= 1 && state <= 12 ? names[state - 1] : "UNKNOWN dwState value";
}

} // namespace

// Delegates to the second constructor with the system's facilities; the second lets other
// facilities be passed in.
WindowsPlatform::WindowsPlatform() : WindowsPlatform(os::PlatformFacilities::system()) {}

WindowsPlatform::WindowsPlatform(os::PlatformFacilities facilities) : m_os(std::move(facilities)) {}

// Restores nothing: lifting the kill switch at exit is the kill switcher's decision.
WindowsPlatform::~WindowsPlatform() = default;

bool WindowsPlatform::isRunOnStart()
{
    return m_os.autostart->exists(REGISTRY_VARIABLE_NAMME);
}

void WindowsPlatform::setRunOnStart(bool on)
{
    // Writes the entry with the executable's path in native separators, or removes it; a failure
    // is only logged.
    const bool done = on ? m_os.autostart->write(
                               REGISTRY_VARIABLE_NAMME,
                               QDir::toNativeSeparators(QCoreApplication::applicationFilePath()))
                         : m_os.autostart->remove(REGISTRY_VARIABLE_NAMME);
    if (!done)
        qCWarning(lcPlatform) << "Start-up entry could not be" << (on ? "written" : "removed");
}

// This system carries no PPTP or L2TP tunnel of ours: the dial-up layer refuses both kinds.
bool WindowsPlatform::pptpSupports()
{
    return false;
}

bool WindowsPlatform::l2tpSupports()
{
    return false;
}

bool WindowsPlatform::isPptpAsync()
{
    return true;
}

bool WindowsPlatform::isL2tpAsync()
{
    return true;
}

OperationResult WindowsPlatform::disconnect()
{
    qCDebug(lcPlatform) << "WindowsPlatform::disconnect";
    // forceDisconnect returns success on every path it completes, so this text appears only when
    // something inside it throws.
    return catchAll(OperationResult(QObject::tr("warning.could_not_break_vpn_connection")),
                    [this] { return forceDisconnect(); });
}

OperationResult WindowsPlatform::connectPptp(const QString& host, const QString& user,
                                             const QString& password)
{
    return catchAll(OperationResult(QObject::tr("warning.could_not_connect_using_pptp")),
                    [&] { return forceConnectPptp(host, user, password); });
}

OperationResult WindowsPlatform::connectL2tp(const QString& host, const QString& user,
                                             const QString& password, const QString& sharedKey)
{
    return catchAll(OperationResult(QObject::tr("warning.unable_to_connect_using_L2TP_protocol")),
                    [&] { return forceConnectL2tp(host, user, password, sharedKey); });
}

OperationResult WindowsPlatform::connectIKEv2(const QString& host, const QString& user,
                                              const QString& password, bool notAdmin)
{
    const QString text = QObject::tr("warning.unable_to_connect_using_IKEv2_protocol");
    // Elevation is required unless notAdmin is set; without it the attempt fails at once, before
    // any entry is written.
    if (!notAdmin && !m_os.privileges->isAdministrator())
        return OperationResult(text);
    return catchAll(OperationResult(text),
                    [&] { return forceConnectIKEv2(host, user, password, notAdmin); });
}

OperationResult WindowsPlatform::forceDisconnect()
{
    qCDebug(lcPlatform) << "WindowsPlatform::forceDisconnect";
    // Split routes that a killed run laid through its adapter, while the adapter still carries
    // the entry's name (hanging up clears it).
    deleteLeftoverSplitRoutes(getAdapterInfo(IKEv2ConnectionName));
    // Only the program's own connections are hung up; another program's tunnel stays.
    for (const QString& entry : {pptpConnectionName, l2tpConnectionName, IKEv2ConnectionName}) {
        // deleteEntry runs for every entry whether it was connected or not, so entries left from
        // earlier runs go as well.
        if (m_os.ikeDialer->isConnected(entry))
            m_os.ikeDialer->hangUp(entry);
        m_os.ikeDialer->deleteEntry(entry);
    }
    // With the tunnel gone its routes lead nowhere; they must not outlive it.
    deleteTunnelRoutes();
    return OperationResult();
}

OperationResult WindowsPlatform::forceConnectPptp(const QString& host, const QString& user,
                                                  const QString& password)
{
    // The result of createvpn is not checked; connectVpn writes the entry again before dialling,
    // and its outcome decides.
    createvpn(pptpConnectionName, host, user, password, QString(), os::DialUpKind::Pptp, true);
    if (!connectVpn(host, pptpConnectionName, user, password, QString(), os::DialUpKind::Pptp))
        return OperationResult(QObject::tr("warning.cannot_open_pptp_connection"));
    return OperationResult();
}

OperationResult WindowsPlatform::forceConnectL2tp(const QString& host, const QString& user,
                                                  const QString& password, const QString& sharedKey)
{
    createvpn(l2tpConnectionName, host, user, password, sharedKey, os::DialUpKind::L2tp, true);
    if (!connectVpn(host, l2tpConnectionName, user, password, sharedKey, os::DialUpKind::L2tp))
        return OperationResult(QObject::tr("warning.cannot_open_l2tp_connection"));
    return OperationResult();
}

OperationResult WindowsPlatform::forceConnectIKEv2(const QString& host, const QString& user,
                                                   const QString& password, bool notAdmin)
{
    createvpn(IKEv2ConnectionName, host, user, password, QString(), os::DialUpKind::IKEv2,
              notAdmin);
    // dialUp also records the tunnel's device and DNS servers for dialUpResolvers, or clears them
    // when the dial fails.
    bool ok = dialUp(IKEv2ConnectionName, user, password);
    if (ok) {
        const AdapterInfo adapter = getAdapterInfo(IKEv2ConnectionName);
        // An index of 0 is what getAdapterInfo leaves when no adapter has the entry's name or the
        // listing fails.
        const bool found = adapter.ipv4Index != 0;
        // Without elevation the tunnel carries all traffic itself, so the adapter is optional.
        ok = notAdmin || found;
        if (!found) {
            qCWarning(lcPlatform) << "IKEv2 adapter not found";
        } else {
            qCDebug(lcPlatform) << "IKEv2 adapter IPv4 index:" << adapter.ipv4Index
                                << "IPv6 index:" << adapter.ipv6Index;
            for (const QHostAddress& address : adapter.addresses)
                qCDebug(lcPlatform) << "IKEv2 adapter address:" << address.toString();
            if (!notAdmin) {
                ok = AddIpv4RoutesToAdapter(adapter);
                if (!ok)
                    qCCritical(lcPlatform) << "IPv4 Routes haven't added";
            }
            // IPv6 routes are tried only after the IPv4 pair succeeded or was skipped; an IPv6
            // failure is only logged and does not fail the connect.
            if (ok && !AddIpv6RoutesToAdapter(adapter))
                qCWarning(lcPlatform) << "IPv6 Routes haven't added";
        }
    }
    if (!ok) {
        // Removing the entry hangs up its tunnel too, so a failed attempt leaves none behind.
        m_os.ikeDialer->deleteEntry(IKEv2ConnectionName);
        // Removes every route still recorded in m_tunnelRoutes.
        deleteTunnelRoutes();
        return OperationResult(QObject::tr("warning.cannot_open_ikev2_connection"));
    }
    return OperationResult();
}

void WindowsPlatform::createvpn(const QString& entryName, const QString& host, const QString& user,
                                const QString& password, const QString& sharedKey,
                                os::DialUpKind vpn_type, bool notAdmin)
{
    // The password is given at the dial only. The entry always asks for the whole address
    // space; elevated, the split routes laid after the dial take the traffic.
    Q_UNUSED(password)
    Q_UNUSED(notAdmin)
    const os::DialUpResult written = m_os.ikeDialer->writeEntry(entryName, vpn_type, host, user);
    if (written.ok())
        qCDebug(lcPlatform) << "RasSetEntryProperties success.";
    else
        logFailure("RasSetEntryProperties failure. Code:", written);
    // The shared key is stored only for L2TP, and its result is not looked at here.
    if (vpn_type == os::DialUpKind::L2tp)
        m_os.ikeDialer->storeSharedKey(entryName, sharedKey);
}

bool WindowsPlatform::dialUp(const QString& entryName, const QString& user, const QString& password)
{
    const os::DialUpResult dialled = m_os.ikeDialer->dial(entryName, user, password);
    if (!dialled.ok())
        logFailure("RasDial failure. Code:", dialled);
    // Under the mutex, a failed dial leaves the resolvers empty and a successful one sets the
    // device and DNS servers it reported; dialUpResolvers reads them under the same lock.
    QMutexLocker lock(&m_dialUpResolversMutex);
    m_dialUpResolvers = TunnelResolvers();
    if (dialled.ok())
        m_dialUpResolvers = {dialled.device, dialled.dnsServers};
    return dialled.ok();
}

TunnelResolvers WindowsPlatform::dialUpResolvers()
{
    QMutexLocker lock(&m_dialUpResolversMutex);
    return m_dialUpResolvers;
}

bool WindowsPlatform::useTunnelResolvers(const TunnelResolvers& resolvers)
{
    QString error;
    if (!m_os.resolverConfig) {
        // Nothing to set them with (a test's platform): the tunnel is used all the same.
        qCWarning(lcPlatform)
            << "No resolver configuration here: the tunnel's DNS servers are not set";
        return true;
    }
    // Returns false only when a resolver configuration exists and refuses; its error text is
    // logged.
    if (!m_os.resolverConfig->useTunnelResolvers(resolvers.device, resolvers.servers, error)) {
        qCWarning(lcPlatform) << "The tunnel's DNS servers could not be set:" << error;
        return false;
    }
    return true;
}

bool WindowsPlatform::restoreResolvers(bool& changed)
{
    // changed stays false unless restore reports a change; with no resolver configuration nothing
    // is put back and true is returned.
    changed = false;
    if (!m_os.resolverConfig)
        return true;
    QString error;
    if (!m_os.resolverConfig->restore(changed, error)) {
        qCWarning(lcPlatform) << "The resolver configuration could not be put back:" << error;
        return false;
    }
    return true;
}

bool WindowsPlatform::keepTunnelResolvers(bool& rewritten)
{
    // rewritten stays false unless the configuration reports that it rewrote the servers.
    rewritten = false;
    if (!m_os.resolverConfig)
        return true;
    QString error;
    if (!m_os.resolverConfig->keepTunnelResolvers(rewritten, error)) {
        qCWarning(lcPlatform) << "The tunnel's DNS servers could not be put back:" << error;
        return false;
    }
    return true;
}

bool WindowsPlatform::connectVpn(const QString& host, const QString& entryName, const QString& user,
                                 const QString& password, const QString& sharedKey,
                                 os::DialUpKind vpn_type)
{
    // Writes the entry, stores a non-empty shared key, then dials; the first step that fails
    // returns false, and an exception deletes the entry.
    try {
        if (!m_os.ikeDialer->writeEntry(entryName, vpn_type, host, user).ok())
            return false;
        if (!sharedKey.isEmpty() && !m_os.ikeDialer->storeSharedKey(entryName, sharedKey).ok())
            return false;
        // A failed dial leaves no connection of the entry behind.
        return m_os.ikeDialer->dial(entryName, user, password).ok();
    } catch (...) {
        m_os.ikeDialer->deleteEntry(entryName);
        return false;
    }
}

OperationResult WindowsPlatform::turnOffInternet()
{
    return catchAll(OperationResult(QObject::tr("warning.internet_connection_failed")),
                    [this] { return forceTurnOffInternet(); });
}

OperationResult WindowsPlatform::turnOnInternet(bool& changed)
{
    return catchAll(OperationResult(QObject::tr("warning.internet_shutdown_failed")),
                    [&] { return forceTurnOnInternet(changed); });
}

os::SwitchResult WindowsPlatform::guardTunnel(const os::FirewallPolicy& policy)
{
    // The policy is stored before enforce, so later enforce calls, such as those from
    // setProtection, keep applying it together with the cut, lockdown and LAN flags.
    m_tunnelPolicy = policy;
    return enforce().result;
}

os::SwitchResult WindowsPlatform::unguardTunnel()
{
    // A default policy clears the tunnel rules; a cut or lockdown still goes in through enforce.
    m_tunnelPolicy = os::FirewallPolicy();
    return enforce().result;
}

bool WindowsPlatform::isTunnelGuarded()
{
    // learn runs first, so rules that an earlier run left in force count until the first enforce.
    learn();
    return m_inForce == os::TunnelState::Connecting || m_inForce == os::TunnelState::Connected ||
           m_inForce == os::TunnelState::Reestablishing;
}

os::SwitchResult WindowsPlatform::setProtection(bool lockdown, bool allowLan)
{
    m_lockdown = lockdown;
    m_allowLan = allowLan;
    os::SwitchResult unchanged;
    unchanged.outcome = os::SwitchResult::NothingToDo;
    // Before anything is known the start decides what to lift; the settings go in with it.
    return m_inForceKnown ? enforce().result : unchanged;
}

bool WindowsPlatform::haveDisabledNetDevicesByKillSwitch()
{
    return catchAll(false, [this] {
        learn();
        // Cut is read from what is in force, which learn may take from rules an earlier run left.
        return m_inForce == os::TunnelState::Cut;
    });
}

void WindowsPlatform::learn()
{
    // This runs only until one pass succeeds: after a successful learn or enforce m_inForceKnown
    // stays true, and with no firewall the state stays unknown.
    if (m_inForceKnown || !m_os.firewall)
        return;
    // What an earlier run left stays for the start to decide on; with nothing left, the
    // protection settings go in force at once.
    os::FirewallPolicy policy = m_tunnelPolicy;
    policy.lockdown = m_lockdown;
    policy.allowLan = m_allowLan;
    policy.keepInForce = true;
    const os::FirewallResult r = m_os.firewall->apply(policy);
    if (r.result.outcome != os::SwitchResult::Done &&
        r.result.outcome != os::SwitchResult::NothingToDo) {
        qCWarning(lcPlatform) << "The firewall's rules in force are not known:" << r.result.detail;
        return;
    }
    m_inForceKnown = true;
    // Rules found in force win; otherwise the policy just applied counts, and an open policy means
    // nothing is in force. m_cut follows, so a cut left by an earlier run is kept in the next
    // enforce.
    m_inForce = r.previous ? r.previous
                           : (policy.isOpen() ? std::nullopt
                                              : std::optional<os::TunnelState>(policy.state));
    m_cut = m_inForce == os::TunnelState::Cut;
}

bool WindowsPlatform::turnOnNetDevices()
{
    return catchAll(false, [this] {
        // haveDisabledNetDevicesByKillSwitch is called for the log line only; the restore below
        // runs whatever it returns.
        qCDebug(lcPlatform) << "container length: "
                            << (haveDisabledNetDevicesByKillSwitch() ? 1 : 0);
        bool changed = false;
        forceTurnOnInternet(changed);
        return changed;
    });
}

OperationResult WindowsPlatform::forceTurnOffInternet()
{
    // The cut's changed flag is discarded; only the OperationResult is reported.
    bool changed = false;
    return enableOrDisableConnections(false, changed);
}

OperationResult WindowsPlatform::forceTurnOnInternet(bool& changed)
{
    return enableOrDisableConnections(true, changed);
}

os::FirewallResult WindowsPlatform::enforce()
{
    // Starts from the tunnel policy and overrides its state with Cut while m_cut holds; lockdown
    // and allowLan come from setProtection.
    os::FirewallPolicy policy = m_tunnelPolicy;
    if (m_cut)
        policy.state = os::TunnelState::Cut;
    policy.lockdown = m_lockdown;
    policy.allowLan = m_allowLan;
    // With no firewall, nothing is applied and the recorded in-force state is left untouched.
    if (!m_os.firewall) {
        os::FirewallResult none;
        none.result.outcome = os::SwitchResult::NothingToDo;
        return none;
    }
    const os::FirewallResult r = m_os.firewall->apply(policy);
    // On failure the in-force state stays as it was, so isTunnelGuarded and
    // haveDisabledNetDevicesByKillSwitch keep reporting the last known rules.
    if (r.result.outcome != os::SwitchResult::Done &&
        r.result.outcome != os::SwitchResult::NothingToDo)
        return r;
    m_inForceKnown = true;
    // Unlike learn, this records the policy just applied and ignores r.previous.
    m_inForce = policy.isOpen() ? std::nullopt : std::optional<os::TunnelState>(policy.state);
    return r;
}

OperationResult WindowsPlatform::enableOrDisableConnections(bool enable, bool& changed)
{
    changed = false;
    const bool wasCut = m_cut;
    // m_cut is set before enforce reads it and is put back only on Unavailable or Failed, so a
    // NothingToDo outcome keeps the new value.
    m_cut = !enable;
    const os::FirewallResult pass = enforce();
    os::SwitchResult result = pass.result;
    if (result.outcome == os::SwitchResult::Unavailable ||
        result.outcome == os::SwitchResult::Failed)
        m_cut = wasCut;
    // As the cut on its own did: a pass that found the network as asked changed nothing.
    const bool wasCutInForce = pass.previous == os::TunnelState::Cut;
    // Example: enabling when the previous state was not Cut gives wasCutInForce false, which
    // differs from enable true, so Done becomes NothingToDo; disabling when Cut was already in
    // force does the same.
    if (result.outcome == os::SwitchResult::Done && wasCutInForce != enable)
        result.outcome = os::SwitchResult::NothingToDo;
    switch (result.outcome) {
    case os::SwitchResult::Done:
        // changed is true only for a restore that lifted a cut; a cut reports false.
        changed = enable;
        return OperationResult();
    case os::SwitchResult::Unavailable:
        qCWarning(lcPlatform) << "Network switch unavailable:" << result.detail;
        return OperationResult(
            QObject::tr("warning.could_not_connect_to_the_connection_manager_library")
                .arg(result.code));
    case os::SwitchResult::Failed:
        qCWarning(lcPlatform) << (enable ? "Network restore failed:" : "Network cut failed:")
                              << result.detail;
        // Failed falls through to the failure text of its direction.
        break;
    case os::SwitchResult::NothingToDo:
        // A pass that changed nothing reports the failure of its direction, as on Windows.
        break;
    }
    return OperationResult(enable ? QObject::tr("warning.failed_to_turn_on_the_internet")
                                  : QObject::tr("warning.failed_to_turn_off_the_internet"));
}

AdapterInfo WindowsPlatform::getAdapterInfo(const QString& friendlyName)
{
    // Returns zero indices and no addresses when the listing fails or no friendly name matches;
    // the first match ends the search.
    AdapterInfo info;
    QVector<os::Adapter> adapters;
    const int code = m_os.routes->listAdapters(adapters);
    if (code != os::RouteOk) {
        qCDebug(lcPlatform) << "GetAdaptersAddresses ERROR" << code;
        return info;
    }
    for (const os::Adapter& adapter : adapters) {
        QVector<QHostAddress> addresses;
        // Null addresses are dropped before they are logged and stored.
        for (const QHostAddress& address : adapter.addresses) {
            if (!address.isNull())
                addresses.append(address);
        }
        qCDebug(lcPlatform) << "Adapter name:" << adapter.deviceName
                            << "index:" << adapter.ipv4Index << "addresses:" << addresses
                            << "IPv6 index:" << adapter.ipv6Index
                            << "friendly name:" << adapter.friendlyName;
        if (adapter.friendlyName == friendlyName) {
            info.ipv4Index = adapter.ipv4Index;
            info.ipv6Index = adapter.ipv6Index;
            info.addresses = addresses;
            break;
        }
    }
    return info;
}

bool WindowsPlatform::AddIpv4RoutesToAdapter(const AdapterInfo& adapter)
{
    return addRoutePair(adapter, QAbstractSocket::IPv4Protocol);
}

bool WindowsPlatform::AddIpv6RoutesToAdapter(const AdapterInfo& adapter)
{
    return addRoutePair(adapter, QAbstractSocket::IPv6Protocol);
}

bool WindowsPlatform::addRoutePair(const AdapterInfo& adapter,
                                   QAbstractSocket::NetworkLayerProtocol protocol)
{
    const RouteFamily& family = protocol == QAbstractSocket::IPv4Protocol ? ipv4Family : ipv6Family;
    qCDebug(lcPlatform) << family.addingLine;
    // Adding routes needs elevation; without it nothing is laid.
    if (!m_os.privileges->isAdministrator()) {
        qCCritical(lcPlatform) << "Can't add routes. Should be running as admin";
        return false;
    }
    // When addressPattern is null an empty pattern is built, but it is consulted only when a
    // pattern is given.
    const QRegularExpression pattern(QString::fromLatin1(family.addressPattern));
    QHostAddress nextHop;
    // The first address of the family that fits the pattern becomes the next hop; for IPv4 any
    // IPv4 address qualifies.
    for (const QHostAddress& address : adapter.addresses) {
        if (address.protocol() == family.protocol &&
            (!family.addressPattern || pattern.match(address.toString()).hasMatch())) {
            nextHop = address;
            break;
        }
    }
    if (nextHop.isNull()) {
        qCCritical(lcPlatform) << family.notFoundLine;
        return false;
    }
    qCDebug(lcPlatform) << family.addressLine << nextHop.toString();

    // The next hop is the tunnel's own address, which makes both routes on-link through it.
    os::RouteRow first;
    first.destination = QHostAddress(QString::fromLatin1(family.firstDestination));
    first.prefixLength = 1;
    first.interfaceIndex = adapter.*family.index;
    if (!AddRoute(first)) {
        qCCritical(lcPlatform).noquote() << family.firstFailureLine << nextHop.toString();
        return false;
    }
    // Both rows share the interface index and prefix length 1; only the destination differs.
    os::RouteRow second = first;
    second.destination = QHostAddress(QString::fromLatin1(family.secondDestination));
    if (!AddRoute(second)) {
        qCCritical(lcPlatform).noquote() << family.secondFailureLine << nextHop.toString();
        if (family.rollbackLine)
            qCDebug(lcPlatform) << family.rollbackLine;
        // Rolling back the first route keeps half a pair from staying in place; the result of the
        // delete is not checked.
        DeleteRoute(first);
        return false;
    }
    return true;
}

bool WindowsPlatform::AddRoute(const os::RouteRow& row)
{
    const int code = m_os.routes->addRoute(row);
    // An identical route already in place is as good as one laid now.
    const bool inPlace =
        code == os::RouteOk || (code == os::RouteAlreadyExists && routeExists(row));
    if (inPlace) {
        QMutexLocker lock(&m_tunnelRoutesMutex);
        // The row is recorded once, so deleteTunnelRoutes later removes it.
        if (!m_tunnelRoutes.contains(row))
            m_tunnelRoutes.append(row);
        return true;
    }
    qCDebug(lcPlatform) << "ERROR Creating route! Code: " << code << routeText(row);
    // The codes are only logged; every failure returns false.
    switch (code) {
    case os::RouteAccessDenied:
        qCDebug(lcPlatform) << "ERROR: ACCESS_DENIED";
        break;
    case os::RouteNotSupported:
        qCDebug(lcPlatform) << "ERROR: NOT_SUPPORTED";
        break;
    case os::RouteInvalidParameter:
        qCDebug(lcPlatform) << "ERROR: INVALID_PARAMETER";
        break;
    case os::RouteNotFound:
        qCDebug(lcPlatform) << "ERROR: NOT_FOUND";
        break;
    case os::RouteAlreadyExists:
        qCDebug(lcPlatform) << "ERROR: OBJECT_ALREADY_EXISTS";
        break;
    default:
        break;
    }
    return false;
}

bool WindowsPlatform::DeleteRoute(const os::RouteRow& row)
{
    const int code = m_os.routes->deleteRoute(row);
    if (code == os::RouteOk)
        qCDebug(lcPlatform) << "Route deleted.";
    else
        qCDebug(lcPlatform) << QStringLiteral("ERROR Deleting Route! Code: %1").arg(code)
                            << routeText(row);
    // A route that is not there any more (its device went away) is as good as deleted.
    const bool gone = code == os::RouteOk || code == os::RouteNotFound;
    if (gone) {
        QMutexLocker lock(&m_tunnelRoutesMutex);
        // removeAll drops every equal entry, but only once the route is gone; after any other
        // error the row stays recorded for a later attempt.
        m_tunnelRoutes.removeAll(row);
    }
    return gone;
}

bool WindowsPlatform::routeExists(const os::RouteRow& row)
{
    QVector<os::RouteRow> routes;
    // A failed listing counts as the route not existing.
    return m_os.routes->listRoutes(routes) == os::RouteOk && routes.contains(row);
}

bool WindowsPlatform::deleteTunnelRoutes()
{
    QVector<os::RouteRow> laid;
    {
        QMutexLocker lock(&m_tunnelRoutesMutex);
        // The list is copied under the lock and deleted outside it, since DeleteRoute takes the
        // same mutex to remove each row.
        laid = m_tunnelRoutes;
    }
    bool allGone = true;
    for (const os::RouteRow& row : laid)
        allGone = DeleteRoute(row) && allGone;
    return allGone;
}

void WindowsPlatform::deleteLeftoverSplitRoutes(const AdapterInfo& adapter)
{
    // Both indices zero means no adapter carries the name, so there is nothing to match.
    if (adapter.ipv4Index == 0 && adapter.ipv6Index == 0)
        return;
    QVector<os::RouteRow> routes;
    if (m_os.routes->listRoutes(routes) != os::RouteOk)
        return;
    const QPair<QHostAddress, quint32> halves[] = {
        {QHostAddress(QStringLiteral("0.0.0.0")), adapter.ipv4Index},
        {QHostAddress(QStringLiteral("128.0.0.0")), adapter.ipv4Index},
        {QHostAddress(QStringLiteral("::")), adapter.ipv6Index},
        {QHostAddress(QStringLiteral("8000::")), adapter.ipv6Index}};
    for (const os::RouteRow& row : routes) {
        for (const auto& half : halves) {
            // A zero index skips its family, so an adapter with only IPv4 leaves IPv6 routes
            // alone.
            if (half.second != 0 && row.interfaceIndex == half.second && row.prefixLength == 1 &&
                row.destination == half.first)
                DeleteRoute(row);
        }
    }
}

void WindowsPlatform::printRoutes()
{
    qCDebug(lcPlatform) << "PRINT ROUTES";
    QVector<os::RouteRow> routes;
    // Only logs the table; a failed listing is logged and nothing else happens.
    const int code = m_os.routes->listRoutes(routes);
    if (code != os::RouteOk) {
        qCDebug(lcPlatform) << "GetIpForwardTable failed." << code;
        return;
    }
    for (const os::RouteRow& row : routes)
        qCDebug(lcPlatform).noquote() << routeText(row);
}

bool WindowsPlatform::isRunningAsAdministrator()
{
    // Asks about the process's own privileges, not m_os.privileges, so injected facilities do not
    // affect the answer.
    return os::PrivilegeSeam::process().isAdministrator();
}

bool WindowsPlatform::IsRdpListening()
{
    os::LinuxTcpTable table;
    // The overload that takes a table lets another reader be passed in.
    return IsRdpListening(table);
}

bool WindowsPlatform::IsRdpListening(os::TcpTable& table)
{
    QVector<os::TcpRow> rows;
    const int code = table.read(rows);
    // A nonzero read code counts as no listener.
    if (code != 0) {
        qCDebug(lcPlatform) << QStringLiteral("GetTcpTable failed with %1").arg(code);
        return false;
    }
    qCDebug(lcPlatform) << QStringLiteral("Number of entries: %1").arg(rows.size());
    for (int i = 0; i < rows.size(); ++i) {
        const os::TcpRow& row = rows[i];
        qCDebug(lcPlatform) << "TCP[" << i << "] State:" << row.state << tcpStateName(row.state)
                            << "Local Addr:" << row.localAddress.toString()
                            << "Local Port:" << row.localPort
                            << "Remote Addr:" << row.remoteAddress.toString()
                            << "Remote Port:" << row.remotePort;
        // Only a socket listening on remoteDesktopPort counts; an established session on that port
        // alone does not.
        if (row.state == os::TcpTable::StateListen && row.localPort == remoteDesktopPort) {
            qCDebug(lcPlatform) << "Found local RDP server";
            return true;
        }
    }
    qCDebug(lcPlatform) << "Local RDP server not found";
    return false;
}

} // namespace korvane
