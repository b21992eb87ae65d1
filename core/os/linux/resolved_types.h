#pragma once

// The records systemd-resolved's link calls take over D-Bus: an address as (family, bytes) and
// a domain as (name, routing only).

#include <QByteArray>
#include <QDBusArgument>
#include <QHostAddress>
#include <QList>
#include <QMetaType>
#include <QString>

#include <sys/socket.h>

namespace korvane {
namespace os {

/// "(iay)": AF_INET or AF_INET6 and the address's bytes in network order.
struct ResolvedAddress
{
    qint32 family = 0;
    QByteArray bytes;

    static ResolvedAddress from(const QHostAddress& address)
    {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 v4 = address.toIPv4Address();
            const char raw[4] = {char(v4 >> 24), char(v4 >> 16), char(v4 >> 8), char(v4)};
            return {AF_INET, QByteArray(raw, 4)};
        }
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        return {AF_INET6, QByteArray(reinterpret_cast<const char*>(v6.c), 16)};
    }

    QHostAddress toAddress() const
    {
        if (family == AF_INET && bytes.size() == 4)
            return QHostAddress(quint32(quint8(bytes[0])) << 24 | quint32(quint8(bytes[1])) << 16 |
                                quint32(quint8(bytes[2])) << 8 | quint32(quint8(bytes[3])));
        if (family == AF_INET6 && bytes.size() == 16)
            return QHostAddress(reinterpret_cast<const quint8*>(bytes.constData()));
        return {};
    }
};

/// "(sb)": a domain and whether it only routes lookups (no search domain).
struct ResolvedDomain
{
    QString domain;
    bool routingOnly = false;

    bool operator==(const ResolvedDomain& other) const
    {
        return domain == other.domain && routingOnly == other.routingOnly;
    }
};

/// "(isb)": a domain of a link (0: the global settings), as the manager lists them all.
struct ResolvedLinkDomain
{
    qint32 link = 0;
    ResolvedDomain domain;
};

inline QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedAddress& address)
{
    argument.beginStructure();
    argument << address.family << address.bytes;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedAddress& address)
{
    argument.beginStructure();
    argument >> address.family >> address.bytes;
    argument.endStructure();
    return argument;
}

inline QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedDomain& domain)
{
    argument.beginStructure();
    argument << domain.domain << domain.routingOnly;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedDomain& domain)
{
    argument.beginStructure();
    argument >> domain.domain >> domain.routingOnly;
    argument.endStructure();
    return argument;
}

inline QDBusArgument& operator<<(QDBusArgument& argument, const ResolvedLinkDomain& entry)
{
    argument.beginStructure();
    argument << entry.link << entry.domain.domain << entry.domain.routingOnly;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, ResolvedLinkDomain& entry)
{
    argument.beginStructure();
    argument >> entry.link >> entry.domain.domain >> entry.domain.routingOnly;
    argument.endStructure();
    return argument;
}

} // namespace os
} // namespace korvane

Q_DECLARE_METATYPE(korvane::os::ResolvedAddress)
Q_DECLARE_METATYPE(korvane::os::ResolvedDomain)
Q_DECLARE_METATYPE(korvane::os::ResolvedLinkDomain)
