#pragma once

#include "monotonic_clock.h"
#include "os/sleep_watch.h"
#include "os/uplink_watch.h"
#include "path_change_policy.h"

#include <QObject>
#include <QTimer>
#include <memory>

namespace korvane {

class ConnectionChain;

/// Keeps a live tunnel on the machine's way out: blocks it before a sleep and brings it up
/// again in place after the resume or a change of the uplink, as the policy decides, without
/// waiting for the keeper to find the tunnel broken.
class PathFollower : public QObject
{
    Q_OBJECT
public:
    /// Either watch may be null (that facility is not followed); `clock` null: the steady clock.
    PathFollower(ConnectionChain& chain, std::unique_ptr<os::SleepWatch> sleepWatch,
                 std::unique_ptr<os::UplinkWatch> uplinkWatch, Clock clock = {},
                 PathChangePolicy::Timing timing = PathChangePolicy::Timing());
    ~PathFollower() override;

private:
    void onSleeping();
    void onResumed();
    void onUplinkMessage();
    void settle();
    void onModeChanged();
    void act(PathChangePolicy::Action action);
    void scheduleSettle();
    os::UplinkState uplink();
    qint64 now() const;

    ConnectionChain& m_chain;
    std::unique_ptr<os::SleepWatch> m_sleepWatch;
    std::unique_ptr<os::UplinkWatch> m_uplinkWatch;
    Clock m_clock;
    PathChangePolicy m_policy;
    QTimer m_settleTimer;
};

} // namespace korvane
