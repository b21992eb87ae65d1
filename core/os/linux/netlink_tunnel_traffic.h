#pragma once

#include "os/tunnel_traffic.h"

namespace korvane {
namespace os {

/// Received-packet counters of this network namespace's layer-3 tunnel links (link type
/// "none": tun devices, libipsec's device, xfrm interfaces), read over rtnetlink.
class NetlinkTunnelTraffic : public TunnelTraffic
{
public:
    qint64 receivedPackets() override;
};

} // namespace os
} // namespace korvane
