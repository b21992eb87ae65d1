#pragma once

#include <QHostAddress>
#include <QString>
#include <QVector>

namespace korvane {
namespace os {

/// One network adapter as the routing layer sees it.
struct Adapter
{
    /// The name users and our tunnel layer give the device (its alias on Linux).
    QString friendlyName;
    /// The device's system name ("tun0").
    QString deviceName;
    quint32 ipv4Index = 0;
    quint32 ipv6Index = 0;
    /// Unicast addresses in the order the system lists them.
    QVector<QHostAddress> addresses;
};

/// One route of the main table. A null gateway means on-link through the interface.
struct RouteRow
{
    QHostAddress destination;
    int prefixLength = 0;
    QHostAddress gateway;
    quint32 interfaceIndex = 0;

    bool operator==(const RouteRow& other) const
    {
        return destination == other.destination && prefixLength == other.prefixLength &&
               gateway == other.gateway && interfaceIndex == other.interfaceIndex;
    }
};

/// Result codes of the routing layer; the values are those of the Windows routing calls, whose
/// logic above branches on them.
enum RouteCode : int
{
    RouteOk = 0,
    RouteAccessDenied = 5,
    RouteGeneralFailure = 31,
    RouteNotSupported = 50,
    RouteInvalidParameter = 87,
    RouteNotFound = 1168,
    RouteAlreadyExists = 5010,
};

/// Adapters and routes of the machine: lists them and adds or deletes single routes, nothing more.
class Routes
{
public:
    virtual ~Routes() = default;

    /// Fills `adapters` with every adapter in system order; returns a RouteCode.
    virtual int listAdapters(QVector<Adapter>& adapters) = 0;
    /// Fills `routes` with the unicast routes of the main table, both families; returns a
    /// RouteCode.
    virtual int listRoutes(QVector<RouteRow>& routes) = 0;
    /// Adds exactly this route and never replaces another (RouteAlreadyExists then).
    virtual int addRoute(const RouteRow& row) = 0;
    /// Deletes exactly this route (RouteNotFound when it is not there).
    virtual int deleteRoute(const RouteRow& row) = 0;
};

} // namespace os
} // namespace korvane
