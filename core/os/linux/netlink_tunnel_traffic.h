#pragma once

#include "os/tunnel_traffic.h"

namespace korvane {
namespace os {

/// Received-packet counter of one of this network namespace's layer-3 tunnel links (link type
/// "none": tun devices, libipsec's device, xfrm interfaces), read over rtnetlink.
class NetlinkTunnelTraffic : public TunnelTraffic
{
public:
    qint64 receivedPackets(const QString& device) override;
};

} // namespace os
} // namespace korvane
