/*
 * Watches addresses and routes through a non-blocking rtnetlink socket that has joined the IPv4
 * and IPv6 address and route groups, and describes the uplink on demand. The Qt notifier calls
 * drain, which empties the socket and emits changed once per wake-up without reading what the
 * messages say. state takes a fresh snapshot through libnl: global addresses and main-table
 * default routes on links that are neither loopback nor layer-3 tunnels, as text lines sorted so
 * that two snapshots of the same network give equal lists.
 */
#include "rtnetlink_uplink_watch.h"

#include "log_categories.h"
#include "os/linux/rtnetlink_handles.h"

#include <QDebug>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/nexthop.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane {
namespace os {

namespace {

// No link group is joined, so only address and route changes wake the watch.
const unsigned watchedGroups =
    RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;

QString addressText(nl_addr* address)
{
    if (!address)
        return QString();
    // Room for the longest IPv6 text with a "/prefix" suffix, which nl_addr2str may add.
    char text[INET6_ADDRSTRLEN + 8] = {};
    nl_addr2str(address, text, sizeof text);
    return QString::fromLatin1(text);
}

/// Loopback and layer-3 tunnel links (tun devices, libipsec's, xfrm) carry no uplink.
bool isUplinkLink(nl_cache* links, int index)
{
    const NlLink link(rtnl_link_get(links, index));
    if (!link)
        return false;
    // ARPHRD_NONE is the type of layer-3 tunnels. A link missing from the cache, such as index 0
    // or a link that has gone, counts as no uplink.
    const unsigned type = rtnl_link_get_arptype(link.get());
    return type != ARPHRD_NONE && type != ARPHRD_LOOPBACK &&
           (rtnl_link_get_flags(link.get()) & IFF_LOOPBACK) == 0;
}

QString linkName(nl_cache* links, int index)
{
    char name[IFNAMSIZ + 1] = {};
    rtnl_link_i2name(links, index, name, sizeof name);
    return QString::fromLatin1(name);
}

void addAddresses(nl_sock* sock, nl_cache* links, QStringList& out)
{
    nl_cache* raw = nullptr;
    if (rtnl_addr_alloc_cache(sock, &raw) < 0)
        return;
    const NlCache addresses(raw);
    for (nl_object* each = nl_cache_get_first(raw); each; each = nl_cache_get_next(each)) {
        auto* address = reinterpret_cast<rtnl_addr*>(each);
        const int index = rtnl_addr_get_ifindex(address);
        // Link-local and host-scope addresses are left out.
        if (rtnl_addr_get_scope(address) != RT_SCOPE_UNIVERSE || !isUplinkLink(links, index))
            continue;
        out << QStringLiteral("%1 %2").arg(linkName(links, index),
                                           addressText(rtnl_addr_get_local(address)));
    }
}

void addDefaultRoutes(nl_sock* sock, nl_cache* links, QStringList& out)
{
    nl_cache* raw = nullptr;
    if (rtnl_route_alloc_cache(sock, AF_UNSPEC, 0, &raw) < 0)
        return;
    const NlCache routes(raw);
    for (nl_object* each = nl_cache_get_first(raw); each; each = nl_cache_get_next(each)) {
        auto* route = reinterpret_cast<rtnl_route*>(each);
        nl_addr* destination = rtnl_route_get_dst(route);
        // A default route here is in the main table, unicast, and has no destination or a
        // zero-length one; policy tables are not looked at.
        if (rtnl_route_get_table(route) != RT_TABLE_MAIN ||
            rtnl_route_get_type(route) != RTN_UNICAST ||
            (destination && nl_addr_get_prefixlen(destination) != 0))
            continue;
        for (int n = 0; n < rtnl_route_get_nnexthops(route); ++n) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(route, n);
            const int index = rtnl_route_nh_get_ifindex(hop);
            if (!isUplinkLink(links, index))
                continue;
            out << QStringLiteral("%1 via %2")
                       .arg(linkName(links, index), addressText(rtnl_route_nh_get_gateway(hop)));
        }
    }
}

} // namespace

RtnetlinkUplinkWatch::RtnetlinkUplinkWatch(QObject* parent) : UplinkWatch(parent)
{
    // Non-blocking so that drain can read until the socket is empty; binding with the groups is
    // what subscribes it.
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = watchedGroups;
    // On failure the watch stays inert: m_socket is -1, there is no notifier, and isWatching
    // reports false.
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        qCWarning(lcPlatform) << "Changes of network are not watched:" << std::strerror(errno);
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { drain(); });
}

RtnetlinkUplinkWatch::~RtnetlinkUplinkWatch()
{
    // The notifier goes before the descriptor it watches is closed.
    m_notifier.reset();
    if (m_socket >= 0)
        ::close(m_socket);
}

bool RtnetlinkUplinkWatch::isWatching() const
{
    return m_socket >= 0;
}

void RtnetlinkUplinkWatch::drain()
{
    char buffer[16384];
    bool any = false;
    // Reads until recv returns 0 or fails with anything other than EINTR or ENOBUFS, which for
    // this non-blocking socket ends at EAGAIN once it is empty.
    for (;;) {
        const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (got > 0) {
            any = true;
            continue;
        }
        // ENOBUFS: the kernel dropped messages of a long burst; something changed all the same.
        if (got < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        break;
    }
    // One changed signal per wake-up, however many messages came in.
    if (any)
        emit changed();
}

UplinkState RtnetlinkUplinkWatch::state()
{
    UplinkState state;
    int error = 0;
    const NlSocket sock = connectRtnetlink(error);
    // A fresh socket for each call, apart from the watch socket, so taking a snapshot never
    // consumes the notifications.
    const NlCache links = sock ? allocLinkCache(sock.get(), error) : nullptr;
    if (!links) {
        qCWarning(lcPlatform) << "The uplink could not be read:" << error;
        // The state comes back empty; the logged error is libnl's negative code.
        return state;
    }
    addAddresses(sock.get(), links.get(), state.addresses);
    addDefaultRoutes(sock.get(), links.get(), state.defaultRoutes);
    // Sorting makes the lists independent of the order in which the kernel dumps them.
    state.addresses.sort();
    state.defaultRoutes.sort();
    return state;
}

} // namespace os
} // namespace korvane
