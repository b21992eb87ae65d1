#include "os/linux/netlink_tunnel_traffic.h"

#include <memory>
#include <net/if_arp.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>

namespace korvane {
namespace os {

namespace {

struct SocketFree
{
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
struct CacheFree
{
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};

} // namespace

qint64 NetlinkTunnelTraffic::receivedPackets()
{
    std::unique_ptr<nl_sock, SocketFree> sock(nl_socket_alloc());
    if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0)
        return -1;
    nl_cache* raw = nullptr;
    if (rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw) < 0)
        return -1;
    std::unique_ptr<nl_cache, CacheFree> links(raw);
    qint64 total = -1;
    for (nl_object* object = nl_cache_get_first(links.get()); object;
         object = nl_cache_get_next(object)) {
        auto* link = reinterpret_cast<rtnl_link*>(object);
        if (rtnl_link_get_arptype(link) != ARPHRD_NONE)
            continue;
        total = qMax<qint64>(total, 0) + qint64(rtnl_link_get_stat(link, RTNL_LINK_RX_PACKETS));
    }
    return total;
}

} // namespace os
} // namespace korvane
