/*
 * Points lookups at the tunnel's resolvers through systemd-resolved's manager on D-Bus, and keeps
 * a plain-text record on disk of what must be undone. useTunnelResolvers writes the record, sets
 * the tunnel link's servers, moves the other links' domains onto the tunnel through
 * takeOthersDomains, and makes the link a default route. keepTunnelResolvers repeats the move when
 * a link gets domains back. restore reverts the link and hands the taken domains back. The record
 * is written before each change it covers, so a run killed midway leaves enough for the next
 * restore, while m_inForce names the device between calls of this instance.
 */
#include "resolved_link_dns.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <net/if.h>

namespace korvane {
namespace os {

namespace {

// The bus name, object path and interface of resolved's manager; every call made here, including
// the property read, goes to this one object.
const char* const SERVICE = "org.freedesktop.resolve1";
const char* const PATH = "/org/freedesktop/resolve1";
const char* const MANAGER = "org.freedesktop.resolve1.Manager";

/// The domain that routes every name to a link.
const ResolvedDomain EVERY_NAME{QStringLiteral("."), true};

// Tells Qt's D-Bus layer how to marshal the structured types. The static initializer runs the
// registration once per process, however many instances are built.
void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<ResolvedAddress>();
        qDBusRegisterMetaType<QList<ResolvedAddress>>();
        qDBusRegisterMetaType<ResolvedDomain>();
        qDBusRegisterMetaType<QList<ResolvedDomain>>();
        qDBusRegisterMetaType<ResolvedLinkDomain>();
        qDBusRegisterMetaType<QList<ResolvedLinkDomain>>();
        return true;
    }();
    Q_UNUSED(registered)
}

/// The name of link `index` now, or nothing when there is no such link.
QString linkName(int index)
{
    // IF_NAMESIZE holds the longest name with its terminator. Index 0, or an index with no link
    // now, gives an empty string, which restore reads as "the link went".
    char name[IF_NAMESIZE] = {};
    return index > 0 && ::if_indextoname(unsigned(index), name) ? QString::fromUtf8(name)
                                                                : QString();
}

/// A domain as the record keeps it: "~" before a routing-only one.
QString recordForm(const ResolvedDomain& domain)
{
    // Example: {"lan.test", routing only} becomes "~lan.test", and fromRecordForm turns it back,
    // so the routing flag survives the trip through the record file.
    return (domain.routingOnly ? QStringLiteral("~") : QString()) + domain.domain;
}

ResolvedDomain fromRecordForm(const QString& text)
{
    // A leading "~" is stripped and marks the domain routing-only; any other text is a search
    // domain as it stands.
    return text.startsWith(QLatin1Char('~')) ? ResolvedDomain{text.mid(1), true}
                                             : ResolvedDomain{text, false};
}

} // namespace

// Registering here means every later call can marshal the structured arguments.
ResolvedLinkDns::ResolvedLinkDns(QDBusConnection bus, QString record)
    : m_bus(std::move(bus)), m_record(std::move(record))
{
    registerTypes();
}

// Each check guards the next: no connection, no bus interface, or a failed query all count as not
// running, because a failed reply's value is false.
bool ResolvedLinkDns::isRunning(const QDBusConnection& bus)
{
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(QString::fromLatin1(SERVICE)).value();
}

// Sends one blocking call and waits at most CALL_TIMEOUT_MS. Only an error reply fails it,
// including a timeout, and the message gets the method's name in front; any return values are
// ignored.
bool ResolvedLinkDns::call(const char* method, const QList<QVariant>& arguments, QString& error)
{
    QDBusMessage message =
        QDBusMessage::createMethodCall(QString::fromLatin1(SERVICE), QString::fromLatin1(PATH),
                                       QString::fromLatin1(MANAGER), QString::fromLatin1(method));
    message.setArguments(arguments);
    const QDBusMessage reply = m_bus.call(message, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        error = QStringLiteral("%1: %2").arg(QLatin1String(method), reply.errorMessage());
        return false;
    }
    return true;
}

// Reads the manager's Domains property, a list of (link, domain, routing-only) entries, and groups
// it by link. Link 0 holds the global settings and is skipped, and a domain listed twice for one
// link is kept once. On failure `domains` is left as it was.
bool ResolvedLinkDns::linkDomains(LinkDomains& domains, QString& error)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(SERVICE), QString::fromLatin1(PATH),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message.setArguments({QString::fromLatin1(MANAGER), QStringLiteral("Domains")});
    const QDBusMessage reply = m_bus.call(message, QDBus::Block, CALL_TIMEOUT_MS);
    // The property arrives wrapped in a variant. A missing or unstructured value cannot convert,
    // and that is treated like an error reply.
    const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
    if (reply.type() == QDBusMessage::ErrorMessage || !value.canConvert<QDBusArgument>()) {
        error = QStringLiteral("cannot read the links' domains: %1").arg(reply.errorMessage());
        return false;
    }
    QList<ResolvedLinkDomain> entries;
    value.value<QDBusArgument>() >> entries;
    domains.clear();
    // domains[entry.link] creates the link's list when the link is first seen, so a link appears
    // in the map only once it has a domain.
    for (const ResolvedLinkDomain& entry : qAsConst(entries)) {
        if (entry.link > 0 && !domains[entry.link].contains(entry.domain))
            domains[entry.link] << entry.domain;
    }
    return true;
}

// Links without domains are left out, so the record holds only what was really taken. Each link's
// current name goes with its domains so that restore can tell whether the index was reused.
// Entries already in `record` for other links stay; a link's new list replaces its old one.
bool ResolvedLinkDns::takeOthersDomains(int tunnel, Record& record, QString& error)
{
    LinkDomains now;
    if (!linkDomains(now, error))
        return false;
    QList<int> taking;
    for (auto link = now.cbegin(); link != now.cend(); ++link) {
        if (link.key() == tunnel || link.value().isEmpty())
            continue;
        record.taken[link.key()] = link.value();
        record.names[link.key()] = linkName(link.key());
        taking << link.key();
    }
    // The tunnel gets "~." and each taken search domain once, and routing-only domains are left
    // off. Example: a link with "lan.test" and "~corp.test" gives the tunnel "~." and the search
    // domain "lan.test".
    QList<ResolvedDomain> tunnelDomains{EVERY_NAME};
    for (const QList<ResolvedDomain>& domains : qAsConst(record.taken)) {
        for (const ResolvedDomain& domain : domains) {
            if (!domain.routingOnly && !tunnelDomains.contains(domain))
                tunnelDomains << domain;
        }
    }
    // On record before any link loses them; the tunnel holds them before the others let go.
    if (!writeRecord(record, error) ||
        !call("SetLinkDomains", {tunnel, QVariant::fromValue(tunnelDomains)}, error))
        return false;
    // The other links are emptied only after the record is written and the tunnel holds their
    // search domains. A failure partway leaves some links emptied, and those are already on record
    // for restore.
    for (int link : qAsConst(taking)) {
        if (!call("SetLinkDomains", {link, QVariant::fromValue(QList<ResolvedDomain>())}, error))
            return false;
    }
    return true;
}

// Layout: the first line is the device, and each later line is "index name domain…" with the
// domains in record form. Lines with a non-numeric or non-positive index, or with no domain, are
// skipped. A missing file reads as an empty record, not an error.
bool ResolvedLinkDns::readRecord(Record& record, QString& error) const
{
    record = Record();
    QFile file(m_record);
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(m_record);
        return false;
    }
    // A few lines; anything longer is not ours.
    const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
    // An empty file gives an empty device, which restore takes to mean there is no link to revert.
    record.device = QString::fromUtf8(lines.value(0).trimmed());
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList words =
            QString::fromUtf8(lines.at(i)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool number = false;
        const int link = words.value(0).toInt(&number);
        if (!number || link <= 0 || words.size() < 3)
            continue;
        record.names[link] = words.at(1);
        for (int w = 2; w < words.size(); ++w)
            record.taken[link] << fromRecordForm(words.at(w));
    }
    return true;
}

bool ResolvedLinkDns::writeRecord(const Record& record, QString& error) const
{
    // Writes the layout readRecord parses. Example: device "tun0" and link 3 named "eth0" holding
    // lan.test give "tun0\n3 eth0 lan.test\n".
    QByteArray text = record.device.toUtf8() + '\n';
    for (auto link = record.taken.cbegin(); link != record.taken.cend(); ++link) {
        QStringList words{QString::number(link.key()), record.names.value(link.key())};
        for (const ResolvedDomain& domain : link.value())
            words << recordForm(domain);
        text += words.join(QLatin1Char(' ')).toUtf8() + '\n';
    }
    // The folder may not exist yet on a first run. QSaveFile writes a temporary and renames it on
    // commit, so a crash leaves either the old record or the new one whole.
    QDir().mkpath(QFileInfo(m_record).absolutePath());
    QSaveFile file(m_record);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) < 0 || !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(m_record, file.errorString());
        return false;
    }
    return true;
}

// Fails before changing anything when the device has no index or there are no servers.
bool ResolvedLinkDns::useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                                         QString& error)
{
    // if_nametoindex gives 0 for an unknown name; an empty name is sent straight to the same 0.
    const unsigned index = device.isEmpty() ? 0 : ::if_nametoindex(device.toUtf8().constData());
    if (index == 0) {
        error = QStringLiteral("no tunnel link named '%1'").arg(device);
        return false;
    }
    if (servers.isEmpty()) {
        error = QStringLiteral("no name servers to use");
        return false;
    }
    QList<ResolvedAddress> addresses;
    for (const QHostAddress& server : servers)
        addresses << ResolvedAddress::from(server);
    // A call while an earlier one is in force keeps the domains that one took.
    Record record;
    if (!readRecord(record, error))
        return false;
    record.device = device;
    // resolved's link calls take the index as a signed 32-bit integer, so the variant is built as
    // qint32 and not as the unsigned index.
    const QVariant link = qint32(index);
    // On record first: a crash between the calls still leaves the link to revert.
    if (!writeRecord(record, error) ||
        !call("SetLinkDNS", {link, QVariant::fromValue(addresses)}, error) ||
        !takeOthersDomains(int(index), record, error) ||
        !call("SetLinkDefaultRoute", {link, true}, error))
        return false;
    // Set only once every step has succeeded; keepTunnelResolvers does nothing while it is empty.
    m_inForce = device;
    return true;
}

// Costs one property read unless some other link has domains again. Only then is the record read,
// so earlier takings stay next to the new ones, and `rewritten` is set.
bool ResolvedLinkDns::keepTunnelResolvers(bool& rewritten, QString& error)
{
    rewritten = false;
    const unsigned index =
        m_inForce.isEmpty() ? 0 : ::if_nametoindex(m_inForce.toUtf8().constData());
    // Index 0 means either that nothing is in force or that the tunnel device is gone; both count
    // as success with nothing rewritten.
    if (index == 0)
        return true;
    LinkDomains now;
    if (!linkDomains(now, error))
        return false;
    bool regained = false;
    // Any link other than the tunnel with a non-empty list counts. Example: link 2 listing
    // "lan.test" again after a lease renewal.
    for (auto link = now.cbegin(); link != now.cend(); ++link)
        regained = regained || (link.key() != int(index) && !link.value().isEmpty());
    if (!regained)
        return true;
    Record record;
    if (!readRecord(record, error))
        return false;
    rewritten = true;
    return takeOthersDomains(int(index), record, error);
}

// Undoes whatever the record describes, whether this run or a killed earlier one wrote it.
// m_inForce is cleared first, so keepTunnelResolvers stops even if restore fails.
bool ResolvedLinkDns::restore(bool& changed, QString& error)
{
    changed = false;
    m_inForce.clear();
    if (!QFile::exists(m_record))
        return true;
    Record record;
    if (!readRecord(record, error))
        return false;
    const unsigned index =
        record.device.isEmpty() ? 0 : ::if_nametoindex(record.device.toUtf8().constData());
    // A link that has gone took its settings with it: nothing of ours is left there.
    if (index != 0) {
        // RevertLink resets resolved's settings for the tunnel link, which takes back the servers,
        // domains and default route set there.
        if (!call("RevertLink", {qint32(index)}, error))
            return false;
        changed = true;
    }
    LinkDomains now;
    // The links' domains are read only when there is something to give back.
    if (!record.taken.isEmpty() && !linkDomains(now, error))
        return false;
    for (auto link = record.taken.cbegin(); link != record.taken.cend(); ++link) {
        // A link that went, or whose manager gave it domains of its own since, keeps what it has.
        const QString name = linkName(link.key());
        // Example: the record's "3 eth0 lan.test" is skipped when index 3 is now named "wlan0".
        if (name.isEmpty() || name != record.names.value(link.key()) ||
            !now.value(link.key()).isEmpty())
            continue;
        if (!call("SetLinkDomains", {link.key(), QVariant::fromValue(link.value())}, error))
            return false;
        changed = true;
    }
    // Removed only after every call succeeded. An early return leaves the record in place for the
    // next restore to try again.
    QFile::remove(m_record);
    return true;
}

} // namespace os
} // namespace korvane
