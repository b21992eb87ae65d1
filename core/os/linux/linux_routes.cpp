/*
 * Implements the Routes interface over rtnetlink through libnl. Each public call opens its own
 * socket with connectSocket, then either reads the link, address or route caches or builds one
 * route object with netlinkRoute, and routeCode turns every libnl error into a Route* result code.
 * listAdapters pairs each link with the addresses that carry its interface index. listRoutes keeps
 * only unicast routes of the main table that have a next hop. addRoute and deleteRoute share
 * change, which adds with NLM_F_EXCL or deletes the exact row.
 */
#include "os/linux/linux_routes.h"

#include "os/linux/rtnetlink_handles.h"

#include <QtEndian>

#include <cstring>
#include <linux/rtnetlink.h>
#include <memory>
#include <netinet/in.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <sys/socket.h>

namespace korvane {
namespace os {

namespace {

using Address = NlAddr;
using Route = NlRoute;

// Accepts a libnl error as libnl functions return it (negative) or as a plain positive number, so
// both forms map alike. Zero is RouteOk, and any number not listed becomes RouteGeneralFailure.
// For example, -NLE_EXIST from an exclusive add becomes RouteAlreadyExists.
int routeCode(int nlError)
{
    switch (nlError < 0 ? -nlError : nlError) {
    case 0:
        return RouteOk;
    case NLE_PERM:
    case NLE_NOACCESS:
        return RouteAccessDenied;
    case NLE_OPNOTSUPP:
    case NLE_AF_NOSUPPORT:
        return RouteNotSupported;
    case NLE_INVAL:
    case NLE_RANGE:
        return RouteInvalidParameter;
    case NLE_OBJ_NOTFOUND:
    case NLE_NODEV:
        return RouteNotFound;
    case NLE_EXIST:
        return RouteAlreadyExists;
    default:
        return RouteGeneralFailure;
    }
}

/// A connected rtnetlink socket, or null with `code` set.
NlSocket connectSocket(int& code)
{
    int error = 0;
    // The socket is non-null exactly when it connected, so `code` is RouteOk then and the mapped
    // error otherwise.
    NlSocket sock = connectRtnetlink(error);
    code = sock ? RouteOk : routeCode(error);
    return sock;
}

// A null address or a family other than IPv4 and IPv6 gives a null QHostAddress. A byte length
// that does not match the family leaves the buffer zeroed, which gives that family's all-zero
// address.
QHostAddress hostAddress(nl_addr* addr)
{
    if (!addr)
        return QHostAddress();
    const void* bytes = nl_addr_get_binary_addr(addr);
    const unsigned int length = nl_addr_get_len(addr);
    switch (nl_addr_get_family(addr)) {
    case AF_INET: {
        quint32 networkOrder = 0;
        if (length == 4)
            std::memcpy(&networkOrder, bytes, 4);
        // The kernel's bytes are in network order; qFromBigEndian gives the host-order number that
        // QHostAddress(quint32) expects.
        return QHostAddress(qFromBigEndian(networkOrder));
    }
    case AF_INET6: {
        quint8 raw[16] = {};
        if (length == 16)
            std::memcpy(raw, bytes, 16);
        return QHostAddress(raw);
    }
    default:
        return QHostAddress();
    }
}

// Every address that is not IPv4 takes the IPv6 branch. If nl_addr_build fails, the result is
// null, and netlinkRoute then returns null.
Address netlinkAddress(const QHostAddress& address, int prefixLength)
{
    nl_addr* addr = nullptr;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 networkOrder = qToBigEndian(address.toIPv4Address());
        addr = nl_addr_build(AF_INET, &networkOrder, 4);
    } else {
        const Q_IPV6ADDR raw = address.toIPv6Address();
        addr = nl_addr_build(AF_INET6, raw.c, 16);
    }
    if (addr)
        nl_addr_set_prefixlen(addr, prefixLength);
    return Address(addr);
}

/// The kernel's form of a row; `forAdding` also fixes how the route was made, which a delete
/// must leave open to match a route someone else laid.
Route netlinkRoute(const RouteRow& row, bool forAdding)
{
    Route route(rtnl_route_alloc());
    const bool v4 = row.destination.protocol() == QAbstractSocket::IPv4Protocol;
    Address destination = netlinkAddress(row.destination, row.prefixLength);
    if (!route || !destination)
        return nullptr;
    rtnl_route_set_family(route.get(), v4 ? AF_INET : AF_INET6);
    rtnl_route_set_dst(route.get(), destination.get());
    // Main table and unicast type are also the filter that listRoutes reads back, so a row added
    // here shows up there.
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    if (forAdding) {
        rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
        // An IPv4 row without a gateway gets link scope, meaning it is reached directly through
        // the device. Every other row gets universe scope.
        rtnl_route_set_scope(route.get(),
                             v4 && row.gateway.isNull() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE);
    }
    rtnl_nexthop* nexthop = rtnl_route_nh_alloc();
    if (!nexthop)
        return nullptr;
    rtnl_route_nh_set_ifindex(nexthop, static_cast<int>(row.interfaceIndex));
    if (!row.gateway.isNull()) {
        // A gateway is a single host, so its prefix is the full length: 32 bits for IPv4, 128 for
        // IPv6.
        Address gateway = netlinkAddress(row.gateway, v4 ? 32 : 128);
        if (gateway)
            rtnl_route_nh_set_gateway(nexthop, gateway.get());
    }
    // From here on the route holds the next hop, which carries the device index and the optional
    // gateway.
    rtnl_route_add_nexthop(route.get(), nexthop);
    return route;
}

/// Adds exactly the row (never replacing another route) or deletes it.
int change(const RouteRow& row, bool adding)
{
    int code = RouteOk;
    // Each change opens a fresh socket rather than sharing one.
    NlSocket sock = connectSocket(code);
    if (!sock)
        return code;
    Route route = netlinkRoute(row, adding);
    if (!route)
        return RouteInvalidParameter;
    // NLM_F_EXCL makes the kernel refuse a route that already exists instead of replacing it,
    // which reports RouteAlreadyExists. A delete passes no flags.
    return routeCode(adding ? rtnl_route_add(sock.get(), route.get(), NLM_F_EXCL)
                            : rtnl_route_delete(sock.get(), route.get(), 0));
}

} // namespace

int LinuxRoutes::listAdapters(QVector<Adapter>& adapters)
{
    adapters.clear();
    int code = RouteOk;
    NlSocket sock = connectSocket(code);
    if (!sock)
        return code;
    int rc = 0;
    // The address cache is only requested when the link cache succeeded. Both handles exist before
    // the early return.
    const NlCache links = allocLinkCache(sock.get(), rc);
    nl_cache* addresses = nullptr;
    if (rc >= 0)
        rc = rtnl_addr_alloc_cache(sock.get(), &addresses);
    const NlCache addressCache(addresses);
    if (rc < 0)
        return routeCode(rc);

    for (nl_object* object = nl_cache_get_first(links.get()); object;
         object = nl_cache_get_next(object)) {
        auto* link = reinterpret_cast<rtnl_link*>(object);
        Adapter adapter;
        adapter.deviceName = QString::fromUtf8(rtnl_link_get_name(link));
        const char* alias = rtnl_link_get_ifalias(link);
        adapter.friendlyName = alias ? QString::fromUtf8(alias) : QString();
        // Linux uses one interface index for both families, so both index fields get the same
        // value.
        adapter.ipv4Index = adapter.ipv6Index = static_cast<quint32>(rtnl_link_get_ifindex(link));
        // For each link, the whole address cache is scanned, and every IPv4 and IPv6 address with
        // the link's index is appended.
        for (nl_object* item = nl_cache_get_first(addresses); item;
             item = nl_cache_get_next(item)) {
            auto* address = reinterpret_cast<rtnl_addr*>(item);
            if (static_cast<quint32>(rtnl_addr_get_ifindex(address)) == adapter.ipv4Index)
                adapter.addresses.append(hostAddress(rtnl_addr_get_local(address)));
        }
        adapters.append(adapter);
    }
    return RouteOk;
}

int LinuxRoutes::listRoutes(QVector<RouteRow>& routes)
{
    routes.clear();
    int code = RouteOk;
    NlSocket sock = connectSocket(code);
    if (!sock)
        return code;
    nl_cache* cache = nullptr;
    // AF_UNSPEC fetches the routes of both families in one cache.
    const int rc = rtnl_route_alloc_cache(sock.get(), AF_UNSPEC, 0, &cache);
    const NlCache routeCache(cache);
    if (rc < 0)
        return routeCode(rc);
    for (nl_object* object = nl_cache_get_first(cache); object;
         object = nl_cache_get_next(object)) {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        // Skips routes in other tables, of other types, or with no next hop to read.
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN ||
            rtnl_route_get_type(route) != RTN_UNICAST || rtnl_route_get_nnexthops(route) < 1)
            continue;
        nl_addr* destination = rtnl_route_get_dst(route);
        RouteRow row;
        row.destination = hostAddress(destination);
        if (row.destination.isNull()) {
            // The default route carries no address bytes, only its family.
            row.destination = rtnl_route_get_family(route) == AF_INET
                                  ? QHostAddress(QHostAddress::AnyIPv4)
                                  : QHostAddress(QHostAddress::AnyIPv6);
        }
        // Without a destination the prefix is 0, which matches the family's any-address set just
        // above.
        row.prefixLength = destination ? static_cast<int>(nl_addr_get_prefixlen(destination)) : 0;
        // Only the first next hop is reported, so a multipath route appears as one row.
        rtnl_nexthop* nexthop = rtnl_route_nexthop_n(route, 0);
        row.interfaceIndex = static_cast<quint32>(rtnl_route_nh_get_ifindex(nexthop));
        row.gateway = hostAddress(rtnl_route_nh_get_gateway(nexthop));
        routes.append(row);
    }
    return RouteOk;
}

int LinuxRoutes::addRoute(const RouteRow& row)
{
    return change(row, true);
}

int LinuxRoutes::deleteRoute(const RouteRow& row)
{
    return change(row, false);
}

} // namespace os
} // namespace korvane
