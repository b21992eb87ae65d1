#include "os/linux/netlink_tunnel_traffic.h"

#include "os/linux/rtnetlink_handles.h"

#include <net/if_arp.h>
#include <netlink/route/link.h>

namespace korvane {
namespace os {

qint64 NetlinkTunnelTraffic::receivedPackets(const QString& device)
{
    if (device.isEmpty())
        return -1;
    int error = 0;
    const NlSocket sock = connectRtnetlink(error);
    if (!sock)
        return -1;
    const NlCache links = allocLinkCache(sock.get(), error);
    if (!links)
        return -1;
    const NlLink link(rtnl_link_get_by_name(links.get(), device.toUtf8().constData()));
    // Another kind of device under that name is not a tunnel of ours.
    if (!link || rtnl_link_get_arptype(link.get()) != ARPHRD_NONE)
        return -1;
    return qint64(rtnl_link_get_stat(link.get(), RTNL_LINK_RX_PACKETS));
}

} // namespace os
} // namespace korvane
