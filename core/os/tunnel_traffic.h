#pragma once

#include <QtGlobal>

namespace korvane {
namespace os {

/// What the machine's tunnel devices have received: the live tunnel's own sign of life, read
/// without asking anything through it. Reading it needs no privilege.
class TunnelTraffic
{
public:
    virtual ~TunnelTraffic() = default;

    /// Packets received so far by every point-to-point tunnel device (tun, IPsec); -1 when no
    /// such device exists or the devices could not be read. Only its changes mean anything.
    virtual qint64 receivedPackets() = 0;
};

} // namespace os
} // namespace korvane
