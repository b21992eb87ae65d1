#pragma once

#include "os/uplink_watch.h"

#include <QSocketNotifier>
#include <memory>

namespace korvane {
namespace os {

/// The uplink over rtnetlink: the IPv4 and IPv6 address and route groups are watched on a
/// socket of this network namespace; the state is read from libnl's caches when asked for.
class RtnetlinkUplinkWatch : public UplinkWatch
{
    Q_OBJECT
public:
    explicit RtnetlinkUplinkWatch(QObject* parent = nullptr);
    ~RtnetlinkUplinkWatch() override;

    bool isWatching() const override;
    UplinkState state() override;

private:
    /// Reads every pending message, so one burst gives one `changed`.
    void drain();

    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace os
} // namespace korvane
