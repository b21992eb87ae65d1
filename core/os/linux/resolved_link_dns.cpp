#include "resolved_link_dns.h"

#include "resolved_types.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <net/if.h>

namespace korvane {
namespace os {

namespace {

const char* const SERVICE = "org.freedesktop.resolve1";
const char* const PATH = "/org/freedesktop/resolve1";
const char* const MANAGER = "org.freedesktop.resolve1.Manager";

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<ResolvedAddress>();
        qDBusRegisterMetaType<QList<ResolvedAddress>>();
        qDBusRegisterMetaType<ResolvedDomain>();
        qDBusRegisterMetaType<QList<ResolvedDomain>>();
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace

ResolvedLinkDns::ResolvedLinkDns(QDBusConnection bus, QString record)
    : m_bus(std::move(bus)), m_record(std::move(record))
{
    registerTypes();
}

bool ResolvedLinkDns::isRunning(const QDBusConnection& bus)
{
    return bus.isConnected() && bus.interface() &&
           bus.interface()->isServiceRegistered(QString::fromLatin1(SERVICE)).value();
}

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

bool ResolvedLinkDns::writeRecord(const QString& device, QString& error)
{
    QDir().mkpath(QFileInfo(m_record).absolutePath());
    QSaveFile file(m_record);
    if (!file.open(QIODevice::WriteOnly) || file.write(device.toUtf8() + '\n') < 0 ||
        !file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(m_record, file.errorString());
        return false;
    }
    return true;
}

bool ResolvedLinkDns::useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                                         QString& error)
{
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
    const QList<ResolvedDomain> everyName{{QStringLiteral("."), true}};
    const QVariant link = qint32(index);
    // On record first: a crash between the calls still leaves the link to revert.
    return writeRecord(device, error) &&
           call("SetLinkDNS", {link, QVariant::fromValue(addresses)}, error) &&
           call("SetLinkDomains", {link, QVariant::fromValue(everyName)}, error) &&
           call("SetLinkDefaultRoute", {link, true}, error);
}

bool ResolvedLinkDns::restore(bool& changed, QString& error)
{
    changed = false;
    QFile record(m_record);
    if (!record.exists())
        return true;
    if (!record.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(m_record);
        return false;
    }
    const QByteArray device = record.readAll().trimmed();
    record.close();
    const unsigned index = device.isEmpty() ? 0 : ::if_nametoindex(device.constData());
    // A link that has gone took its settings with it.
    if (index != 0 && !call("RevertLink", {qint32(index)}, error))
        return false;
    QFile::remove(m_record);
    changed = true;
    return true;
}

} // namespace os
} // namespace korvane
