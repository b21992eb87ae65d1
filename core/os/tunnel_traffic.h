#pragma once

#include <QString>
#include <QtGlobal>

namespace korvane {
namespace os {

/// What a tunnel device has received: the live tunnel's own sign of life, read without asking
/// anything through it. Reading it needs no privilege.
class TunnelTraffic
{
public:
    virtual ~TunnelTraffic() = default;

    /// Packets received so far by the layer-3 tunnel device `device`; -1 when there is no such
    /// device or it could not be read. Only its changes mean anything.
    virtual qint64 receivedPackets(const QString& device) = 0;
};

} // namespace os
} // namespace korvane
