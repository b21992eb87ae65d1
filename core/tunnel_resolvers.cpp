#include "tunnel_resolvers.h"

#include <QMap>
#include <QRegularExpression>
#include <QStringList>

namespace korvane {

namespace {

/// Servers beyond these are ignored: no resolver configuration uses more.
constexpr int MAX_SERVERS = 8;

/// An address as a `dns server` option writes it, maybe with a port ("[::1]:53", "10.0.0.1:53").
QHostAddress parseServerAddress(QString text)
{
    if (text.startsWith(QLatin1Char('['))) {
        text = text.mid(1, text.indexOf(QLatin1Char(']')) - 1);
    } else if (text.count(QLatin1Char(':')) == 1) {
        text = text.left(text.indexOf(QLatin1Char(':')));
    }
    QHostAddress address;
    if (!address.setAddress(text) || address.isNull() || address.isLoopback() ||
        address.isMulticast() || address == QHostAddress::AnyIPv4 ||
        address == QHostAddress::AnyIPv6)
        return {};
    return address;
}

void append(QList<QHostAddress>& servers, const QHostAddress& address)
{
    if (!address.isNull() && !servers.contains(address) && servers.size() < MAX_SERVERS)
        servers.append(address);
}

} // namespace

TunnelResolvers TunnelResolvers::fromOpenVpnOutput(const QString& output)
{
    TunnelResolvers resolvers;
    // OpenVPN's own line only, after its time stamp: a server's certificate names may hold the
    // same words within another line ("VERIFY OK: depth=0, CN=TUN/TAP device x opened").
    static const QRegularExpression device(
        QStringLiteral("^(?:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d )?TUN/TAP device (\\S+) "
                       "opened\\r?$"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression pushReply(
        QStringLiteral("PUSH: Received control message: '(PUSH_REPLY,[^'\\r\\n]*)'"));
    static const QRegularExpression dnsServer(QStringLiteral("^dns server (-?\\d+) address (.+)$"));
    static const QRegularExpression dhcpDns(QStringLiteral("^dhcp-option DNS6? (\\S+)$"));

    QRegularExpressionMatchIterator devices = device.globalMatch(output);
    while (devices.hasNext())
        resolvers.device = devices.next().captured(1);

    // A long reply comes in several messages; a restarted client is pushed the same again.
    QStringList options;
    QRegularExpressionMatchIterator replies = pushReply.globalMatch(output);
    while (replies.hasNext())
        options += replies.next().captured(1).split(QLatin1Char(','));

    QMap<int, QList<QHostAddress>> byPriority;
    QList<QHostAddress> dhcp;
    for (const QString& option : options) {
        const QString trimmed = option.trimmed();
        const QRegularExpressionMatch server = dnsServer.match(trimmed);
        if (server.hasMatch()) {
            for (const QString& text :
                 server.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts))
                append(byPriority[server.captured(1).toInt()], parseServerAddress(text));
            continue;
        }
        const QRegularExpressionMatch option4 = dhcpDns.match(trimmed);
        if (option4.hasMatch())
            append(dhcp, parseServerAddress(option4.captured(1)));
    }
    if (byPriority.isEmpty()) {
        resolvers.servers = dhcp;
    } else {
        for (const QList<QHostAddress>& servers : byPriority) {
            for (const QHostAddress& address : servers)
                append(resolvers.servers, address);
        }
    }
    return resolvers;
}

} // namespace korvane
