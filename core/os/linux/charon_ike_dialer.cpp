/*
 * Drives IKEv2 dial-up through charon's VICI socket. writeEntry loads a connection and its child
 * under a prefixed name. dial loads the EAP secret and initiates while collecting charon's log,
 * waits for the virtual IP to show on a device, aliases that device and pins a host route to the
 * server outside the tunnel. hangUp and deleteEntry both go through dropConnection, which ends
 * every SA of the connection, removes the pinned route (from memory or from a record a killed run
 * left) and unloads the secret, and on delete the connection as well. When the dialer owns a
 * charon, writeEntry starts it on the daemon's thread, and it is stopped once the last loaded
 * entry is deleted; m_pinnedMutex guards m_pinned and m_loaded.
 */
#include "charon_ike_dialer.h"

#include "host_name.h"
#include "os/dial_up_input.h"
#include "tunnel_link.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <net/if.h>

namespace korvane::os {

namespace {

/// Pause between looks for the tunnel's address on the devices.
constexpr unsigned long addressPollMs = 20;

/// Where the result of an exchange that went wrong comes from.
DialUpResult transportFailure(const ViciReply& reply)
{
    DialUpResult r;
    switch (reply.status) {
    case ViciReply::Status::NoDaemon:
        r.error = DialUpError::DaemonUnavailable;
        r.message = QStringLiteral("the IKE daemon is not reachable (%1)").arg(reply.error);
        break;
    case ViciReply::Status::TimedOut:
        r.error = DialUpError::TimedOut;
        r.message = QStringLiteral("the IKE daemon did not answer in time");
        break;
    // A reply whose exchange went through reaches this case only when charon itself said no, so
    // its errmsg carries the reason.
    case ViciReply::Status::Ok:
        r.error = DialUpError::Refused;
        r.message = QStringLiteral("the IKE daemon refused: %1")
                        .arg(QString::fromUtf8(reply.message.value("errmsg")));
        break;
    // Any other status is a reply that could not be read, reported as a refusal with the client's
    // own error text.
    default:
        r.error = DialUpError::Refused;
        r.message = QStringLiteral("the IKE daemon's answer was unusable (%1)").arg(reply.error);
        break;
    }
    return r;
}

/// A failure of the exchange itself or charon's "success = no".
bool failed(const ViciReply& reply, DialUpResult& result)
{
    // succeeded() covers both the exchange and charon's answer; `result` is only overwritten on
    // failure, so a caller's earlier result stands after a success.
    if (reply.succeeded())
        return false;
    result = transportFailure(reply);
    return true;
}

DialUpResult invalid(const char* what)
{
    return {DialUpError::InvalidInput, QStringLiteral("unusable %1").arg(QLatin1String(what)), {}};
}

DialUpResult unsupported()
{
    return {DialUpError::Unsupported,
            QStringLiteral("PPTP and L2TP are not available on this platform"),
            {}};
}

/// Tells from charon's log of a failed dial which side gave up and why.
DialUpResult dialFailure(const QString& errmsg, const QStringList& log)
{
    // The checks run in order: a log that shows both a trust failure and an authentication failure
    // is reported as ServerNotTrusted. A timeout is judged from errmsg alone, and anything
    // unmatched stays Refused.
    const QString all = log.join(QLatin1Char('\n'));
    DialUpResult r{DialUpError::Refused, {}, {}};
    if (all.contains(QLatin1String("constraint check failed")) ||
        all.contains(QLatin1String("no trusted")) ||
        all.contains(QLatin1String("no issuer certificate found"))) {
        r.error = DialUpError::ServerNotTrusted;
    } else if (all.contains(QLatin1String("EAP_MSCHAPV2 method failed")) ||
               all.contains(QLatin1String("received AUTHENTICATION_FAILED"))) {
        r.error = DialUpError::AuthenticationFailed;
    } else if (errmsg.contains(QLatin1String("not established after"))) {
        r.error = DialUpError::TimedOut;
    }
    r.message = errmsg;
    if (!log.isEmpty())
        r.message += QStringLiteral(" (%1)").arg(
            log.mid(qMax(0, log.size() - 4)).join(QStringLiteral(" | ")));
    return r;
}

/// The DNS servers the responder handed out, as charon names them while it hands them to its
/// resolver handler ("installing DNS server 10.0.0.1 to /etc/resolv.conf", or "via
/// resolvconf"). VICI reports no configuration attributes; without such a handler charon only
/// says it could not handle them, and nothing is known.
QList<QHostAddress> handedOutDnsServers(const QStringList& log)
{
    // Static, so it is compiled once; it matches only at the start of a line and captures the
    // first token after "server".
    static const QRegularExpression installing(
        QStringLiteral("^installing DNS server (\\S+) (?:to|via) "));
    QList<QHostAddress> servers;
    for (const QString& line : log) {
        const QRegularExpressionMatch match = installing.match(line);
        QHostAddress address;
        // setAddress rejects a token that is not an address. A server named twice is kept once, so
        // the servers keep the order in which they first appear.
        if (match.hasMatch() && address.setAddress(match.captured(1)) && !servers.contains(address))
            servers.append(address);
    }
    return servers;
}

/// One route as a line: destination, prefix length, gateway (or "-"), interface index.
void writePinRecord(const QString& path, const RouteRow& row)
{
    // QSaveFile writes to a temporary file and renames it on commit, so a killed run leaves either
    // no record or a whole one. If the open fails, nothing is recorded and the route cannot be
    // found from disk later.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QStringLiteral("%1 %2 %3 %4\n")
                       .arg(row.destination.toString())
                       .arg(row.prefixLength)
                       .arg(row.gateway.isNull() ? QStringLiteral("-") : row.gateway.toString())
                       .arg(row.interfaceIndex)
                       .toLatin1());
        file.commit();
    }
}

bool readPinRecord(const QString& path, RouteRow& row)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // simplified() drops the trailing newline and collapses spaces, so a record written above
    // splits into exactly four fields, e.g. "<peer> 32 - 3" for a host route without a gateway on
    // interface 3.
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    if (fields.size() != 4)
        return false;
    row.destination = QHostAddress(QString::fromLatin1(fields[0]));
    row.prefixLength = fields[1].toInt();
    row.gateway = fields[2] == "-" ? QHostAddress() : QHostAddress(QString::fromLatin1(fields[2]));
    row.interfaceIndex = fields[3].toUInt();
    // A destination that does not parse, or a prefix length of 0 (also what toInt gives for a
    // field that is not a number), makes the record unusable.
    return !row.destination.isNull() && row.prefixLength > 0;
}

} // namespace

CharonDialerSettings CharonDialerSettings::fromEnvironment(const QString& daemonFolder)
{
    CharonDialerSettings settings;
    const QString socketPath = qEnvironmentVariable("KORVANE_CHARON_VICI");
    const QString folder = qEnvironmentVariable("KORVANE_CHARON_DIR");
    // Precedence runs socket variable, argument, folder variable, default. A set socket leaves
    // daemonFolder empty, so the constructor creates no daemon and the dialer talks to that
    // outside charon.
    if (!socketPath.isEmpty())
        settings.socketPath = socketPath;
    else if (!daemonFolder.isEmpty())
        settings.daemonFolder = daemonFolder;
    else if (!folder.isEmpty())
        settings.daemonFolder = folder;
    else
        settings.daemonFolder = QStringLiteral("/run/korvane/charon");
    const QString stateFolder = qEnvironmentVariable("KORVANE_STATE_DIR");
    if (!stateFolder.isEmpty())
        settings.stateFolder = stateFolder;
    settings.daemonUnit = qEnvironmentVariable("KORVANE_CHARON_UNIT");
    return settings;
}

CharonIkeDialer::CharonIkeDialer(CharonDialerSettings settings) : m_settings(std::move(settings))
{
    // m_daemon exists exactly when a folder is set; every later `if (m_daemon)` chooses between
    // our own charon and someone else's.
    if (!m_settings.daemonFolder.isEmpty()) {
        CharonDaemonSettings daemon;
        daemon.folder = m_settings.daemonFolder;
        daemon.unit = m_settings.daemonUnit;
        m_daemon = std::make_unique<CharonDaemon>(daemon);
    }
}

CharonIkeDialer::~CharonIkeDialer() = default;

QString CharonIkeDialer::socketPath() const
{
    // Our own charon's socket lies in its folder, so settings.socketPath is used only without a
    // daemon.
    return m_daemon ? m_daemon->socketPath() : m_settings.socketPath;
}

DialUpResult CharonIkeDialer::ensureDaemon()
{
    // Callers test ok() on the result, so an empty result means nothing has to be started.
    if (!m_daemon)
        return {};
    // The daemon's child ends with the thread that started it: it is started on the thread
    // the daemon lives in, never on a passing worker.
    QString error;
    bool running = false;
    // The lambda writes into locals of this frame. BlockingQueuedConnection keeps the frame alive
    // until the lambda has run, and a blocking queued call made from the daemon's own thread would
    // deadlock, hence the direct call there.
    const auto start = [this, &error, &running] { running = m_daemon->ensureRunning(error); };
    if (QThread::currentThread() == m_daemon->thread())
        start();
    else
        QMetaObject::invokeMethod(m_daemon.get(), start, Qt::BlockingQueuedConnection);
    if (running)
        return {};
    return {DialUpError::DaemonUnavailable,
            QStringLiteral("our IKE daemon could not be started: %1").arg(error),
            {}};
}

void CharonIkeDialer::shutDown()
{
    if (!m_daemon)
        return;
    {
        QMutexLocker lock(&m_pinnedMutex);
        // Charon's end takes every loaded entry with it, so the set is emptied to match before the
        // stop.
        m_loaded.clear();
    }
    stopDaemon();
}

void CharonIkeDialer::stopDaemon()
{
    // Queued from another thread: the daemon's thread may itself be waiting for that one.
    CharonDaemon* daemon = m_daemon.get();
    // stop() ends the charon this run started, and stopLeftover() ends one a killed run left.
    // Queued, both run later on the daemon's thread, and this call returns without waiting.
    const auto stop = [daemon] {
        daemon->stop();
        daemon->stopLeftover();
    };
    if (QThread::currentThread() == daemon->thread())
        stop();
    else
        QMetaObject::invokeMethod(daemon, stop, Qt::QueuedConnection);
}

QList<QHostAddress> CharonIkeDialer::recordedDnsServers(ViciClient& client, const QByteArray& name)
{
    QList<IkeSa> sas;
    DialUpResult ignored;
    // Without a listed SA there is no IKE SA id to name the record by, so no DNS server is known.
    if (!listSas(client, name, sas, ignored) || sas.isEmpty())
        return {};
    // The script runs as the child SA comes up, about when charon answers the dial.
    QFile record(m_daemon->dnsRecordPath(sas.first().id));
    const QDeadlineTimer deadline = commandDeadline();
    // Polls every 20 ms until the command timeout, about 250 looks at the 5000 ms default. A
    // record that never appears fails to open and gives an empty list.
    while (!record.exists() && !deadline.hasExpired())
        QThread::msleep(addressPollMs);
    return record.open(QIODevice::ReadOnly) ? parseDnsRecord(record.readAll())
                                            : QList<QHostAddress>();
}

QByteArray CharonIkeDialer::connectionName(const QString& entryName)
{
    // E.g. the entry "work" becomes "korvane:work"; the prefix keeps our connections apart from
    // anything else loaded into charon.
    return connectionPrefix + entryName.toUtf8();
}

QDeadlineTimer CharonIkeDialer::commandDeadline() const
{
    return QDeadlineTimer(m_settings.commandTimeoutMs);
}

DialUpResult CharonIkeDialer::writeEntry(const QString& entryName, DialUpKind kind,
                                         const QString& host, const QString& user)
{
    // The kind is checked first, so a PPTP entry with a bad name still reports Unsupported.
    if (kind != DialUpKind::IKEv2)
        return unsupported();
    if (!dial_up_input::isValidEntryName(entryName))
        return invalid("entry name");
    if (!isValidHostName(host))
        return invalid("host");
    if (!dial_up_input::isValidUser(user))
        return invalid("user name");

    const QByteArray name = connectionName(entryName);
    ViciSection request;
    ViciSection& conn = request.addSection(name);
    // The vips ask the server for a virtual IPv4 and IPv6 address, and remote_ts sends all traffic
    // through the tunnel. The server must prove, by certificate, the identity of the host name it
    // was dialed by.
    conn.add("version", "2")
        .addList("remote_addrs", {host.toUtf8()})
        .addList("vips", {"0.0.0.0", "::"});
    conn.addSection("local").add("auth", "eap-mschapv2").add("eap_id", user.toUtf8());
    conn.addSection("remote").add("auth", "pubkey").add("id", host.toUtf8());
    ViciSection& child = conn.addSection("children").addSection(name);
    child.addList("remote_ts", {"0.0.0.0/0", "::/0"});
    // The updown script lies in our charon's folder, so a charon run by someone else gets none.
    if (m_daemon)
        child.add("updown", m_daemon->updownPath().toUtf8());

    // The request is built before charon is started; if the start fails, nothing has been loaded.
    DialUpResult result = ensureDaemon();
    if (!result.ok())
        return result;
    ViciClient client(socketPath());
    if (!failed(client.call("load-conn", request, commandDeadline()), result)) {
        QMutexLocker lock(&m_pinnedMutex);
        // Recorded only after a successful load; dropConnection stops our charon when the last
        // recorded entry is removed.
        m_loaded.insert(entryName);
    }
    return result;
}

DialUpResult CharonIkeDialer::dial(const QString& entryName, const QString& user,
                                   const QString& password)
{
    if (!dial_up_input::isValidEntryName(entryName))
        return invalid("entry name");
    if (!dial_up_input::isValidUser(user))
        return invalid("user name");
    if (!dial_up_input::isValidPassword(password))
        return invalid("password");

    const QByteArray name = connectionName(entryName);
    ViciClient client(socketPath());
    DialUpResult result;
    const ViciReply conns = client.call("get-conns", {}, commandDeadline());
    if (!conns.ok())
        return transportFailure(conns);
    // Checking the loaded connections first turns an entry that was never written into NoEntry
    // rather than a failed initiate.
    if (!conns.message.list("conns").contains(name))
        return {DialUpError::NoEntry, QStringLiteral("no entry %1").arg(entryName), {}};

    ViciSection secret;
    secret.add("id", name)
        .add("type", "EAP")
        .add("data", password.toUtf8())
        .addList("owners", {user.toUtf8()});
    if (!failed(client.call("load-shared", secret, commandDeadline()), result)) {
        result = initiate(client, name);
        if (result.ok()) {
            const QList<QHostAddress> dns =
                m_daemon ? recordedDnsServers(client, name) : result.dnsServers;
            result = nameDevice(client, name, entryName);
            result.dnsServers = dns;
        }
    }
    // Any failure after the connection was found, including a refused secret, ends its SAs,
    // removes its route and secret and unloads the connection as well.
    if (!result.ok())
        dropConnection(entryName, true);
    return result;
}

DialUpResult CharonIkeDialer::initiate(ViciClient& client, const QByteArray& name)
{
    ViciSection request;
    request.add("child", name)
        .add("ike", name)
        .add("timeout", QByteArray::number(m_settings.dialTimeoutMs))
        .add("init-limits", "no")
        .add("loglevel", "1");
    QStringList log;
    const auto onLog = [&log](const ViciSection& event) {
        // The log is capped at 200 lines; later messages are dropped.
        if (log.size() < 200)
            log.append(QString::fromUtf8(event.value("msg")));
    };
    // charon ends the dial itself after dialTimeoutMs; the socket wait allows for its reply.
    const QDeadlineTimer deadline(qint64(m_settings.dialTimeoutMs) + m_settings.commandTimeoutMs);
    const ViciReply reply =
        client.streamedCall("initiate", request, "control-log", onLog, deadline);
    if (!reply.ok())
        return transportFailure(reply);
    if (!reply.succeeded())
        return dialFailure(QString::fromUtf8(reply.message.value("errmsg")), log);
    DialUpResult result;
    result.dnsServers = handedOutDnsServers(log);
    return result;
}

DialUpResult CharonIkeDialer::nameDevice(ViciClient& client, const QByteArray& name,
                                         const QString& entryName)
{
    QList<IkeSa> sas;
    DialUpResult result;
    if (!listSas(client, name, sas, result))
        return result;
    QList<QHostAddress> vips;
    for (const IkeSa& sa : sas) {
        for (const QByteArray& vip : sa.virtualIps)
            vips.append(QHostAddress(QString::fromLatin1(vip)));
    }
    // charon reports the tunnel up a moment before the device shows its address.
    const QDeadlineTimer deadline = commandDeadline();
    // Each pass checks every virtual IP, and the first one found on a device decides the result.
    // The deadline is checked only after a full pass, so at least one pass always runs.
    while (!vips.isEmpty()) {
        for (const QHostAddress& vip : vips) {
            bool present = false;
            QString error;
            const QString device = tunnel_link::deviceWithAddress(vip, present, error);
            if (!error.isEmpty())
                return {DialUpError::DeviceFailure, error, {}};
            if (!present)
                continue;
            // An address found outside a tunnel device still counts as success: the note goes in
            // the message, and no alias or route is set.
            if (device.isEmpty())
                result.message = QStringLiteral("the virtual IP %1 is not on a tunnel device")
                                     .arg(vip.toString());
            else if (!tunnel_link::setAlias(device, entryName, error))
                return {DialUpError::DeviceFailure, error, {}};
            else
                pinPeerRoute(name, QHostAddress(QString::fromLatin1(sas.first().remoteHost)),
                             device);
            result.device = device;
            return result;
        }
        if (deadline.hasExpired())
            return {DialUpError::DeviceFailure,
                    QStringLiteral("the tunnel's address did not appear on any device"),
                    {}};
        QThread::msleep(addressPollMs);
    }
    // A tunnel without a virtual IP succeeds with no device named and no route pinned.
    result.message = QStringLiteral("the tunnel has no virtual IP");
    return result;
}

bool CharonIkeDialer::isConnected(const QString& entryName)
{
    if (!dial_up_input::isValidEntryName(entryName))
        return false;
    ViciClient client(socketPath());
    QList<IkeSa> sas;
    DialUpResult result;
    // A charon that cannot be reached counts as not connected.
    if (!listSas(client, connectionName(entryName), sas, result))
        return false;
    for (const IkeSa& sa : sas) {
        // One established SA is enough; SAs still connecting do not count.
        if (sa.state == "ESTABLISHED")
            return true;
    }
    return false;
}

bool CharonIkeDialer::listSas(ViciClient& client, const QByteArray& name, QList<IkeSa>& sas,
                              DialUpResult& result)
{
    // Blocking mode: without it charon passes over SAs that one of its threads holds just then
    // (as right after a dial), and an SA of ours would go unseen.
    ViciSection request;
    request.add("ike", name);
    const auto onSa = [&sas, &name](const ViciSection& event) {
        // Only SAs of our own connection; the filter above already asks charon for no other.
        const ViciSection* sa = event.section(name);
        // An event without a section under our name adds nothing.
        if (sa)
            sas.append({sa->value("uniqueid"), sa->value("state"), sa->list("local-vips"),
                        sa->value("remote-host")});
    };
    const ViciReply reply =
        client.streamedCall("list-sas", request, "list-sa", onSa, commandDeadline());
    // Only the exchange is checked here; the SAs come from the events that streamed in before the
    // reply.
    if (reply.ok())
        return true;
    result = transportFailure(reply);
    return false;
}

DialUpResult CharonIkeDialer::terminateAll(ViciClient& client, const QByteArray& name)
{
    QList<IkeSa> sas;
    DialUpResult result;
    if (!listSas(client, name, sas, result))
        return result;
    for (const IkeSa& sa : sas) {
        // charon sends the delete and drops the SA at once, without waiting for the peer's
        // answer: a hang-up comes after a cut or a break as often as not, when the peer cannot
        // answer, and waiting for it would hold up whoever hangs up. An SA still connecting (a
        // dial that timed out) goes the same way.
        ViciSection request;
        request.add("ike-id", sa.id).add("force", "yes").add("loglevel", "-1");
        const ViciReply reply =
            client.streamedCall("terminate", request, "control-log", {}, commandDeadline());
        if (!reply.ok())
            return transportFailure(reply);
    }
    // A second listing confirms the end: any SA still there is reported as a refusal.
    sas.clear();
    if (!listSas(client, name, sas, result))
        return result;
    if (!sas.isEmpty())
        return {DialUpError::Refused, QStringLiteral("the IKE daemon kept the connection up"), {}};
    return result;
}

void CharonIkeDialer::pinPeerRoute(const QByteArray& name, const QHostAddress& peer,
                                   const QString& device)
{
    if (peer.isNull())
        return;
    // if_nametoindex gives 0 for a device that is gone, and no listed route uses index 0, so then
    // no route is passed over as the tunnel's.
    const quint32 tunnel = if_nametoindex(device.toLocal8Bit().constData());
    const int hostLength = peer.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128;
    QVector<RouteRow> routes;
    if (m_routes.listRoutes(routes) != RouteOk)
        return;
    // The route that leads to the server now, outside the tunnel.
    const RouteRow* current = nullptr;
    // Longest prefix among routes of the peer's family not on the tunnel: with a default route /0
    // and a local /24 that holds the peer, the /24 wins.
    for (const RouteRow& row : routes) {
        if (row.interfaceIndex != tunnel && row.destination.protocol() == peer.protocol() &&
            peer.isInSubnet(row.destination, row.prefixLength) &&
            (!current || row.prefixLength > current->prefixLength))
            current = &row;
    }
    // Without such a route, or when it already is a host route, nothing is pinned and
    // unpinPeerRoute later finds nothing.
    if (!current || current->prefixLength == hostLength)
        return;
    // The copy keeps the chosen route's gateway and interface: a default route via gateway G on
    // interface 2 becomes the peer's /32 (or /128) via G on interface 2.
    RouteRow pinned = *current;
    pinned.destination = peer;
    pinned.prefixLength = hostLength;
    if (m_routes.addRoute(pinned) == RouteOk) {
        QMutexLocker lock(&m_pinnedMutex);
        m_pinned.insert(name, pinned);
        // The record is written only for a route that was added, so the next run removes exactly
        // what this one laid.
        writePinRecord(pinRecordPath(name), pinned);
    }
}

QString CharonIkeDialer::pinRecordPath(const QByteArray& name) const
{
    // The name in hex keeps the file name to plain characters whatever the entry is called.
    return m_settings.stateFolder + QStringLiteral("/ike-peer-route-") +
           QString::fromLatin1(name.toHex());
}

void CharonIkeDialer::unpinPeerRoute(const QByteArray& name)
{
    RouteRow pinned;
    bool known = false;
    {
        QMutexLocker lock(&m_pinnedMutex);
        known = m_pinned.contains(name);
        if (known)
            pinned = m_pinned.take(name);
    }
    // A run that was killed left its route on record only.
    const QString record = pinRecordPath(name);
    // The route is taken from memory first, otherwise from a record a killed run left; with
    // neither there is nothing to remove.
    if (!known && !readPinRecord(record, pinned))
        return;
    // The deletion's result is not checked, and the record goes either way.
    m_routes.deleteRoute(pinned);
    QFile::remove(record);
}

DialUpResult CharonIkeDialer::dropConnection(const QString& entryName, bool removeEntry)
{
    const QByteArray name = connectionName(entryName);
    ViciClient client(socketPath());
    DialUpResult result = terminateAll(client, name);
    // The route is removed even when ending the SAs failed.
    unpinPeerRoute(name);
    // Without our own charon an unreachable daemon is reported; with it, there is nothing left to
    // end or unload.
    if (result.error == DialUpError::DaemonUnavailable) {
        if (!m_daemon)
            return result;
        // Our own charon took everything of ours with it when it ended.
        result = {};
    } else {
        // unload keeps the first error already in `result`.
        result = unload(name, removeEntry, result);
    }
    QString error;
    // The alias is cleared in every case, and a failure there is reported only when nothing failed
    // before.
    if (!tunnel_link::clearAlias(entryName, error) && result.ok())
        result = {DialUpError::DeviceFailure, error, {}};
    // Our charon runs while an entry of ours is loaded into it.
    if (removeEntry && m_daemon) {
        bool none = false;
        {
            QMutexLocker lock(&m_pinnedMutex);
            // remove() is true only for an entry that was loaded, so deleting one never loaded, or
            // deleting after shutDown emptied the set, never stops charon.
            none = m_loaded.remove(entryName) && m_loaded.isEmpty();
        }
        if (none)
            stopDaemon();
    }
    return result;
}

DialUpResult CharonIkeDialer::unload(const QByteArray& name, bool removeEntry, DialUpResult result)
{
    // Unloading what is not loaded is no failure: charon answers "success = no" then.
    ViciClient cleanup(socketPath());
    ViciSection secret;
    secret.add("id", name);
    ViciReply reply = cleanup.call("unload-shared", secret, commandDeadline());
    // Only a failed exchange counts, and only when nothing failed earlier.
    if (!reply.ok() && result.ok())
        result = transportFailure(reply);
    if (removeEntry) {
        ViciSection conn;
        conn.add("name", name);
        reply = cleanup.call("unload-conn", conn, commandDeadline());
        if (!reply.ok() && result.ok())
            result = transportFailure(reply);
    }
    return result;
}

DialUpResult CharonIkeDialer::hangUp(const QString& entryName)
{
    if (!dial_up_input::isValidEntryName(entryName))
        return invalid("entry name");
    // A hang-up unloads the secret only, so the connection stays loaded and the next dial loads
    // the password again.
    return dropConnection(entryName, false);
}

DialUpResult CharonIkeDialer::deleteEntry(const QString& entryName)
{
    if (!dial_up_input::isValidEntryName(entryName))
        return invalid("entry name");
    return dropConnection(entryName, true);
}

} // namespace korvane::os
