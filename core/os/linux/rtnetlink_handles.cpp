/*
 * Wraps libnl's allocation and connect calls in owning handles: each returns null on failure, with
 * libnl's negative error in `error`.
 */
#include "os/linux/rtnetlink_handles.h"

#include <netlink/errno.h>
#include <netlink/route/link.h>
#include <sys/socket.h>

namespace korvane {
namespace os {

NlSocket connectRtnetlink(int& error)
{
    NlSocket sock(nl_socket_alloc());
    if (!sock) {
        error = -NLE_NOMEM;
        return nullptr;
    }
    error = nl_connect(sock.get(), NETLINK_ROUTE);
    return error < 0 ? nullptr : std::move(sock);
}

NlCache allocLinkCache(nl_sock* sock, int& error)
{
    nl_cache* links = nullptr;
    error = rtnl_link_alloc_cache(sock, AF_UNSPEC, &links);
    // Wrapped before the check, so a cache left behind by a failed call is still freed.
    NlCache cache(links);
    return error < 0 ? nullptr : std::move(cache);
}

} // namespace os
} // namespace korvane
