#pragma once

#include <memory>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

namespace korvane {
namespace os {

/// Owning handles of libnl's rtnetlink objects, freed the way libnl wants.
struct NlSocketFree
{
    void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
struct NlCacheFree
{
    void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};
struct NlLinkPut
{
    void operator()(rtnl_link* link) const { rtnl_link_put(link); }
};
struct NlAddrPut
{
    void operator()(nl_addr* addr) const { nl_addr_put(addr); }
};
struct NlRoutePut
{
    void operator()(rtnl_route* route) const { rtnl_route_put(route); }
};
using NlSocket = std::unique_ptr<nl_sock, NlSocketFree>;
using NlCache = std::unique_ptr<nl_cache, NlCacheFree>;
using NlLink = std::unique_ptr<rtnl_link, NlLinkPut>;
using NlAddr = std::unique_ptr<nl_addr, NlAddrPut>;
using NlRoute = std::unique_ptr<rtnl_route, NlRoutePut>;

/// A socket connected to rtnetlink, or null with libnl's (negative) error in `error`.
NlSocket connectRtnetlink(int& error);

/// This namespace's links, or null with libnl's (negative) error in `error`.
NlCache allocLinkCache(nl_sock* sock, int& error);

} // namespace os
} // namespace korvane
