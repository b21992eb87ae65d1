#pragma once

#include <QObject>
#include <QStringList>

namespace korvane {
namespace os {

/// The machine's way out at one moment, each entry naming its link; sorted.
struct UplinkState
{
    /// Global addresses ("link address").
    QStringList addresses;
    /// The main table's default routes ("link via gateway").
    QStringList defaultRoutes;

    bool operator==(const UplinkState& other) const
    {
        return addresses == other.addresses && defaultRoutes == other.defaultRoutes;
    }
    bool operator!=(const UplinkState& other) const { return !(*this == other); }
};

/// The machine's way out: the addresses and default routes of its links other than loopback
/// and layer-3 tunnel devices. Reading it needs no privilege.
class UplinkWatch : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~UplinkWatch() override = default;

    /// Whether changes are being watched.
    virtual bool isWatching() const = 0;
    /// The uplink as it is now: the global addresses and the main table's default routes outside
    /// tunnel devices. Empty when it could not be read.
    virtual UplinkState state() = 0;

signals:
    /// An address or route of some link changed (a burst of these comes with every change of
    /// network, and the tunnel's own come too); `state` tells whether the uplink changed.
    void changed();
};

} // namespace os
} // namespace korvane
