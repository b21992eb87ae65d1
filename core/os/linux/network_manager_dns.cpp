/*
 * Puts a tunnel's name servers in force through NetworkManager by rewriting the DNS settings
 * applied on other devices and reapplying them over D-Bus, and undoes this from a JSON record on
 * disk. useTunnelResolvers chooses the interfaces: each one the DnsManager configuration lists,
 * plus the primary connection's devices. takeOver saves each family's earlier values into the
 * record before calling Reapply, and waitUntilInForce polls until no foreign servers remain.
 * keepTunnelResolvers repeats takeOver for interfaces that regained foreign servers, and restore
 * writes the saved values back and deletes the record. m_inForce and m_tunnel link these calls.
 */
#include "network_manager_dns.h"

#include "bus_call.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThread>
#include <QtEndian>

namespace korvane {
namespace os {

namespace {

const char* const SERVICE = "org.freedesktop.NetworkManager";
const char* const PATH = "/org/freedesktop/NetworkManager";
const char* const DNS_PATH = "/org/freedesktop/NetworkManager/DnsManager";
const char* const DNS_MANAGER = "org.freedesktop.NetworkManager.DnsManager";
const char* const DEVICE = "org.freedesktop.NetworkManager.Device";

/// A connection's settings by setting name (`a{sa{sv}}`). Values NetworkManager sent come back
/// to it as they were: Qt passes a received argument on unchanged.
using Settings = QMap<QString, QVariantMap>;

// The two setting groups handled, in this order, by every loop over families.
const char* const FAMILIES[] = {"ipv4", "ipv6"};

void registerTypes()
{
    // The static initializer runs the registrations once per process, before any settings, server
    // lists or configuration entries are demarshalled.
    static const bool registered = [] {
        qDBusRegisterMetaType<Settings>();
        qDBusRegisterMetaType<QList<uint>>();
        qDBusRegisterMetaType<QList<QByteArray>>();
        qDBusRegisterMetaType<QList<QVariantMap>>();
        return true;
    }();
    Q_UNUSED(registered)
}

bool isV6(const QString& family)
{
    return family == QLatin1String("ipv6");
}

/// Whether a connection's family takes name servers: those it configures itself.
bool takesServers(const QVariantMap& ip)
{
    // Any other method, or a missing one, yields false, so that family is left untouched.
    const QString method = ip.value(QStringLiteral("method")).toString();
    return method == QLatin1String("auto") || method == QLatin1String("dhcp") ||
           method == QLatin1String("manual");
}

/// The name servers of a family's settings, as `settingsOf` left them: IPv4 as numbers in network
/// order, IPv6 as bytes.
QStringList serversOf(const QVariantMap& ip, const QString& family)
{
    QStringList servers;
    const QVariant value = ip.value(QStringLiteral("dns"));
    if (isV6(family)) {
        for (const QByteArray& bytes : value.value<QList<QByteArray>>()) {
            // Entries that are not 16 bytes long are skipped.
            if (bytes.size() == 16)
                servers
                    << QHostAddress(reinterpret_cast<const quint8*>(bytes.constData())).toString();
        }
    } else {
        for (uint address : value.value<QList<uint>>())
            servers << QHostAddress(qFromBigEndian(quint32(address))).toString();
    }
    return servers;
}

/// Settings as received, with each family's name servers read into lists: a received argument
/// can be read once, and the rest goes back to NetworkManager unread.
Settings settingsOf(const QDBusArgument& argument)
{
    Settings settings;
    // Only the outer map is demarshalled; each nested dns list is still a QDBusArgument until it
    // is converted below.
    argument >> settings;
    for (const char* name : FAMILIES) {
        const QString family = QString::fromLatin1(name);
        if (!settings.contains(family))
            continue;
        QVariantMap& ip = settings[family];
        const QVariant value = ip.value(QStringLiteral("dns"));
        // A family without a dns entry, or whose entry is already converted, is left as it is.
        if (!value.canConvert<QDBusArgument>())
            continue;
        if (isV6(family)) {
            QList<QByteArray> addresses;
            value.value<QDBusArgument>() >> addresses;
            ip[QStringLiteral("dns")] = QVariant::fromValue(addresses);
        } else {
            QList<uint> addresses;
            value.value<QDBusArgument>() >> addresses;
            ip[QStringLiteral("dns")] = QVariant::fromValue(addresses);
        }
    }
    return settings;
}

QVariant serversValue(const QStringList& servers, const QString& family)
{
    if (isV6(family)) {
        QList<QByteArray> addresses;
        for (const QString& server : servers) {
            const Q_IPV6ADDR address = QHostAddress(server).toIPv6Address();
            addresses << QByteArray(reinterpret_cast<const char*>(address.c), 16);
        }
        return QVariant::fromValue(addresses);
    }
    QList<uint> addresses;
    for (const QString& server : servers)
        addresses << qToBigEndian(quint32(QHostAddress(server).toIPv4Address()));
    return QVariant::fromValue(addresses);
}

/// The servers of one family, as text.
QStringList familyServers(const QList<QHostAddress>& servers, const QString& family)
{
    QStringList chosen;
    for (const QHostAddress& server : servers) {
        // A server counts as IPv6 only by its protocol; every other address goes to the ipv4
        // family.
        if ((server.protocol() == QAbstractSocket::IPv6Protocol) == isV6(family))
            chosen << server.toString();
    }
    return chosen;
}

QStringList toStrings(const QJsonArray& array)
{
    QStringList list;
    for (const QJsonValue& value : array)
        list << value.toString();
    return list;
}

bool ignoresHandedOut(const QVariantMap& ip)
{
    return ip.value(QStringLiteral("ignore-auto-dns")).toBool();
}

/// Whether a family's settings hold ours: handed-out servers ignored, and only servers we put in
/// force.
bool holdsOurs(const QVariantMap& ip, const QString& family, const QStringList& ours)
{
    // A family still taking handed-out servers never holds ours. With ignore-auto-dns set and no
    // servers at all, nothing is foreign, so the answer is true.
    if (!ignoresHandedOut(ip))
        return false;
    for (const QString& server : serversOf(ip, family)) {
        if (!ours.contains(server))
            return false;
    }
    return true;
}

} // namespace

NetworkManagerDns::NetworkManagerDns(QDBusConnection bus, QString record)
    : m_bus(std::move(bus)), m_record(std::move(record))
{
    // Types are registered before any call can demarshal a reply.
    registerTypes();
}

namespace {

QDBusMessage call(const QDBusConnection& bus, const QString& path, const char* interface,
                  const char* method, const QList<QVariant>& arguments)
{
    // Every call goes to the NetworkManager service with CALL_TIMEOUT_MS.
    return busCall(bus, QString::fromLatin1(SERVICE), path, QString::fromLatin1(interface),
                   QString::fromLatin1(method), arguments, NetworkManagerDns::CALL_TIMEOUT_MS);
}

bool failed(const QDBusMessage& reply, const char* what, QString& error)
{
    // Only an error reply counts as failure; `error` is written only then, naming the member or
    // property.
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    error = QStringLiteral("NetworkManager: %1: %2").arg(QLatin1String(what), reply.errorMessage());
    return true;
}

QVariant property(const QDBusConnection& bus, const QString& path, const char* interface,
                  const char* name, QString& error)
{
    const QDBusMessage reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                    {QString::fromLatin1(interface), QString::fromLatin1(name)});
    if (failed(reply, name, error))
        return {};
    // Properties.Get wraps its value in a variant, which is unwrapped here.
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

/// The device NetworkManager knows by `interface`, or nothing.
QString devicePath(const QDBusConnection& bus, const QString& interface)
{
    const QDBusMessage reply =
        call(bus, QString::fromLatin1(PATH), SERVICE, "GetDeviceByIpIface", {interface});
    // Any non-reply gives an empty path, which callers treat as a device that is gone.
    return reply.type() == QDBusMessage::ReplyMessage
               ? reply.arguments().value(0).value<QDBusObjectPath>().path()
               : QString();
}

/// The settings in force on a device, and their version; false when it has no active connection.
bool appliedSettings(const QDBusConnection& bus, const QString& device, Settings& settings,
                     qulonglong& version, QString& error)
{
    const QDBusMessage reply = call(bus, device, DEVICE, "GetAppliedConnection", {0u});
    // Flags 0; a good reply carries exactly the settings and their version id.
    if (failed(reply, "GetAppliedConnection", error) || reply.arguments().size() != 2)
        return false;
    settings = settingsOf(reply.arguments().at(0).value<QDBusArgument>());
    // The version goes back to Reapply, which NetworkManager refuses if the connection changed in
    // between.
    version = reply.arguments().at(1).toULongLong();
    return true;
}

/// Reapply keeps the device's addresses and routes that others added (the route to the VPN
/// server through the uplink among them); without it they would be removed.
constexpr uint preserveExternalIp = 0x1;

/// Puts `settings` in force on the device, unless they changed since `version` was read.
bool reapply(const QDBusConnection& bus, const QString& device, const Settings& settings,
             qulonglong version, QString& error)
{
    const QDBusMessage reply = call(bus, device, DEVICE, "Reapply",
                                    {QVariant::fromValue(settings), version, preserveExternalIp});
    return !failed(reply, "Reapply", error);
}

} // namespace

bool NetworkManagerDns::managesResolvConf(const QDBusConnection& bus)
{
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(QString::fromLatin1(SERVICE)).value())
        return false;
    QString error;
    const QString path = QString::fromLatin1(DNS_PATH);
    const QString mode = property(bus, path, DNS_MANAGER, "Mode", error).toString();
    // Both reads share `error`, so a failure of either makes the answer false.
    const QString writer = property(bus, path, DNS_MANAGER, "RcManager", error).toString();
    // With resolved, resolved is told; with "none" or "unmanaged" the file is someone else's.
    return error.isEmpty() && !mode.isEmpty() && mode != QLatin1String("none") &&
           mode != QLatin1String("systemd-resolved") && writer != QLatin1String("unmanaged");
}

bool NetworkManagerDns::dnsSources(QMap<QString, QStringList>& sources, QString& error)
{
    sources.clear();
    // Returns false only when the Configuration property cannot be read; an unreadable value gives
    // empty sources.
    const QVariant value =
        property(m_bus, QString::fromLatin1(DNS_PATH), DNS_MANAGER, "Configuration", error);
    if (!error.isEmpty())
        return false;
    QList<QVariantMap> entries;
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> entries;
    for (const QVariantMap& entry : qAsConst(entries)) {
        const QString interface = entry.value(QStringLiteral("interface")).toString();
        // Entries without an interface are dropped. Entries for the same interface add their
        // servers to one list.
        if (!interface.isEmpty())
            sources[interface] += entry.value(QStringLiteral("nameservers")).toStringList();
    }
    return true;
}

bool NetworkManagerDns::takeOver(const QString& interface, QJsonObject& record, QString& error)
{
    // A device that went meanwhile gives no name servers.
    const QString device = devicePath(m_bus, interface);
    if (device.isEmpty())
        return true;
    Settings settings;
    qulonglong version = 0;
    // A device with no active connection is an error here, unlike in restore.
    if (!appliedSettings(m_bus, device, settings, version, error))
        return false;
    QJsonObject devices = record.value(QStringLiteral("devices")).toObject();
    QJsonObject kept = devices.value(interface).toObject();
    // `ours` is every server recorded in any run, not just those now in force.
    const QStringList ours = toStrings(record.value(QStringLiteral("servers")).toArray());
    bool changed = false;
    for (const char* name : FAMILIES) {
        const QString family = QString::fromLatin1(name);
        QVariantMap ip = settings.value(family);
        if (!takesServers(ip))
            continue;
        // Only this family's tunnel servers are used. If there are none, the family gets an empty
        // list while handed-out servers stay ignored.
        const QStringList servers = familyServers(m_inForce, family);
        // What a family held before ours is kept once: a second take finds ours in place.
        if (!kept.contains(family) || !holdsOurs(ip, family, ours))
            kept[family] = QJsonObject{
                {QStringLiteral("dns"), QJsonArray::fromStringList(serversOf(ip, family))},
                {QStringLiteral("ignore-auto-dns"), ignoresHandedOut(ip)}};
        ip[QStringLiteral("dns")] = serversValue(servers, family);
        ip[QStringLiteral("ignore-auto-dns")] = true;
        settings[family] = ip;
        // A single family that takes servers is enough to write the record and reapply.
        changed = true;
    }
    if (!changed)
        return true;
    devices[interface] = kept;
    record[QStringLiteral("devices")] = devices;
    // On record before NetworkManager changes anything.
    return writeRecord(record, error) && reapply(m_bus, device, settings, version, error);
}

bool NetworkManagerDns::useTunnelResolvers(const QString& device,
                                           const QList<QHostAddress>& servers, QString& error)
{
    if (servers.isEmpty()) {
        error = QStringLiteral("no name servers to use");
        return false;
    }
    QJsonObject record;
    QMap<QString, QStringList> sources;
    // The record is read first, so servers from earlier runs accumulate in it.
    if (!readRecord(record, error) || !dnsSources(sources, error))
        return false;
    QStringList ours = toStrings(record.value(QStringLiteral("servers")).toArray());
    for (const QHostAddress& server : servers) {
        if (!ours.contains(server.toString()))
            ours << server.toString();
    }
    record[QStringLiteral("servers")] = QJsonArray::fromStringList(ours);
    // m_tunnel and m_inForce are set before any take-over; they are what keepTunnelResolvers and
    // waitUntilInForce compare against.
    m_tunnel = device;
    m_inForce = servers;
    // Every connection that gives name servers, and the primary one, which carries the tunnel's
    // where none does.
    QStringList interfaces = sources.keys();
    // Failures reading the primary connection are ignored; `unused` collects them.
    QString unused;
    const QString primary = property(m_bus, QString::fromLatin1(PATH),
                                     "org.freedesktop.NetworkManager", "PrimaryConnection", unused)
                                .value<QDBusObjectPath>()
                                .path();
    // The root path "/" means there is no primary connection; requiring more than one character
    // rejects it and an empty path.
    if (primary.size() > 1) {
        const QVariant devices = property(
            m_bus, primary, "org.freedesktop.NetworkManager.Connection.Active", "Devices", unused);
        QList<QDBusObjectPath> paths;
        if (devices.canConvert<QDBusArgument>())
            devices.value<QDBusArgument>() >> paths;
        for (const QDBusObjectPath& path : qAsConst(paths)) {
            const QString name =
                property(m_bus, path.path(), DEVICE, "IpInterface", unused).toString();
            if (!name.isEmpty() && !interfaces.contains(name))
                interfaces << name;
        }
    }
    // The tunnel's own device is never taken over.
    interfaces.removeAll(device);
    if (interfaces.isEmpty()) {
        error =
            QStringLiteral("NetworkManager has no connection to give the tunnel's name servers");
        // Cleared so that a later keepTunnelResolvers does nothing.
        m_inForce.clear();
        return false;
    }
    for (const QString& interface : qAsConst(interfaces)) {
        // This stops at the first failing interface. Interfaces already taken keep the tunnel's
        // servers, and the record lists them.
        if (!takeOver(interface, record, error))
            return false;
    }
    return waitUntilInForce(error);
}

bool NetworkManagerDns::waitUntilInForce(QString& error)
{
    // NetworkManager writes the file after Reapply has answered; lookups go through the tunnel
    // from the moment this returns.
    QStringList ours;
    for (const QHostAddress& server : qAsConst(m_inForce))
        ours << server.toString();
    // The wait is bounded by the same timeout as one call, and is polled every 20 ms.
    const QDeadlineTimer deadline(CALL_TIMEOUT_MS);
    for (;;) {
        QMap<QString, QStringList> sources;
        if (!dnsSources(sources, error))
            return false;
        bool foreign = false;
        for (auto source = sources.cbegin(); source != sources.cend(); ++source) {
            // Text goes through QHostAddress so that different spellings of one address compare
            // equal. The tunnel's own interface is never foreign.
            for (const QString& server : source.value())
                foreign = foreign || (source.key() != m_tunnel &&
                                      !ours.contains(QHostAddress(server).toString()));
        }
        if (!foreign)
            return true;
        if (deadline.hasExpired()) {
            error = QStringLiteral("NetworkManager kept name servers other than the tunnel's");
            return false;
        }
        QThread::msleep(20);
    }
}

bool NetworkManagerDns::keepTunnelResolvers(bool& rewritten, QString& error)
{
    rewritten = false;
    // Nothing has been put in force, or it was cleared, so there is nothing to keep.
    if (m_inForce.isEmpty())
        return true;
    QMap<QString, QStringList> sources;
    if (!dnsSources(sources, error))
        return false;
    QStringList ours;
    for (const QHostAddress& server : qAsConst(m_inForce))
        ours << server.toString();
    QJsonObject record;
    for (auto source = sources.cbegin(); source != sources.cend(); ++source) {
        bool foreign = false;
        // Unlike waitUntilInForce, the check is per interface, so only interfaces with foreign
        // servers are taken again.
        for (const QString& server : source.value())
            foreign = foreign || !ours.contains(QHostAddress(server).toString());
        if (source.key() == m_tunnel || !foreign)
            continue;
        // The record is read once, before the first take-over; later take-overs add to the same
        // object.
        if (!rewritten && !readRecord(record, error))
            return false;
        rewritten = true;
        if (!takeOver(source.key(), record, error))
            return false;
    }
    return true;
}

bool NetworkManagerDns::restore(bool& changed, QString& error)
{
    changed = false;
    m_inForce.clear();
    m_tunnel.clear();
    // No record means nothing was taken over; success with `changed` false.
    if (!QFile::exists(m_record))
        return true;
    QJsonObject record;
    if (!readRecord(record, error))
        return false;
    const QStringList ours = toStrings(record.value(QStringLiteral("servers")).toArray());
    const QJsonObject devices = record.value(QStringLiteral("devices")).toObject();
    for (auto entry = devices.constBegin(); entry != devices.constEnd(); ++entry) {
        // A device that went, or connected again, has its own settings back already.
        const QString device = devicePath(m_bus, entry.key());
        Settings settings;
        qulonglong version = 0;
        QString inactive;
        // Errors from inactive devices are dropped, so such a device is skipped.
        if (device.isEmpty() || !appliedSettings(m_bus, device, settings, version, inactive))
            continue;
        const QJsonObject kept = entry.value().toObject();
        bool ourAny = false;
        for (auto family = kept.constBegin(); family != kept.constEnd(); ++family) {
            QVariantMap ip = settings.value(family.key());
            // Only families whose settings still hold ours get their saved values back; the others
            // were changed since and are left alone.
            if (!holdsOurs(ip, family.key(), ours))
                continue;
            const QJsonObject before = family.value().toObject();
            ip[QStringLiteral("dns")] = serversValue(
                toStrings(before.value(QStringLiteral("dns")).toArray()), family.key());
            ip[QStringLiteral("ignore-auto-dns")] =
                before.value(QStringLiteral("ignore-auto-dns")).toBool();
            settings[family.key()] = ip;
            ourAny = true;
        }
        // The first failing Reapply stops here before removal, so the record stays for a later
        // restore.
        if (ourAny && !reapply(m_bus, device, settings, version, error))
            return false;
        changed = changed || ourAny;
    }
    if (!QFile::remove(m_record)) {
        error = QStringLiteral("cannot remove %1").arg(m_record);
        return false;
    }
    return true;
}

bool NetworkManagerDns::readRecord(QJsonObject& record, QString& error) const
{
    record = QJsonObject();
    QFile file(m_record);
    // A missing file gives an empty record and success.
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(m_record);
        return false;
    }
    // A few devices; anything longer, or not an object, is not ours.
    const QJsonDocument document = QJsonDocument::fromJson(file.read(64 * 1024));
    record = document.object();
    return true;
}

bool NetworkManagerDns::writeRecord(const QJsonObject& record, QString& error) const
{
    // The mkpath result is not checked; if it failed, the open below fails and reports it.
    QDir().mkpath(QFileInfo(m_record).absolutePath());
    // QSaveFile writes a temporary file and replaces the record only on commit, so a failed write
    // leaves the old record whole.
    QSaveFile file(m_record);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(record).toJson(QJsonDocument::Compact)) < 0 || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(m_record, file.errorString());
        return false;
    }
    return true;
}

} // namespace os
} // namespace korvane
