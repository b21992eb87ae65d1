/*
 * Links the sleep watch, uplink watch and connection chain to a PathChangePolicy and carries out
 * on the chain the actions it returns. Uplink messages are stamped with the clock and passed to
 * the policy, and a single-shot timer is set for the policy's checkAt; when it fires, the current
 * uplink is read and judged. A coming sleep blocks the chain's traffic, while a resume or a
 * settled uplink change re-establishes it in place.
 */
#include "path_follower.h"

#include "connection_chain.h"
#include "log_categories.h"

#include <QDebug>
#include <algorithm>

namespace korvane {

PathFollower::PathFollower(ConnectionChain& chain, std::unique_ptr<os::SleepWatch> sleepWatch,
                           std::unique_ptr<os::UplinkWatch> uplinkWatch, Clock clock,
                           PathChangePolicy::Timing timing)
    : m_chain(chain), m_sleepWatch(std::move(sleepWatch)), m_uplinkWatch(std::move(uplinkWatch)),
      m_clock(std::move(clock)), m_policy(timing)
{
    m_settleTimer.setSingleShot(true);
    connect(&m_settleTimer, &QTimer::timeout, this, &PathFollower::settle);
    // A null watch is not connected, so its events never reach the policy.
    if (m_sleepWatch) {
        connect(m_sleepWatch.get(), &os::SleepWatch::preparingForSleep, this,
                &PathFollower::onSleeping);
        connect(m_sleepWatch.get(), &os::SleepWatch::resumed, this, &PathFollower::onResumed);
    }
    if (m_uplinkWatch)
        connect(m_uplinkWatch.get(), &os::UplinkWatch::changed, this,
                &PathFollower::onUplinkMessage);
    connect(&m_chain, &ConnectionChain::modeChanged, this, &PathFollower::onModeChanged);
}

PathFollower::~PathFollower() = default;

qint64 PathFollower::now() const
{
    return readClock(m_clock);
}

os::UplinkState PathFollower::uplink()
{
    return m_uplinkWatch ? m_uplinkWatch->state() : os::UplinkState();
}

void PathFollower::onSleeping()
{
    act(m_policy.sleeping());
}

void PathFollower::onResumed()
{
    // The policy drops any pending burst on resume, so a timer still set for that burst is
    // cancelled.
    m_settleTimer.stop();
    act(m_policy.resumed());
}

void PathFollower::onUplinkMessage()
{
    m_policy.uplinkMessage(now());
    scheduleSettle();
}

void PathFollower::scheduleSettle()
{
    const qint64 at = m_policy.checkAt();
    if (at < 0)
        return;
    // With defaults 300 and 1500, a burst that began at 1000 with its last message at 1200 has
    // checkAt min(1500, 2500) = 1500; at now 1250 the timer is set for 250 ms, and a time already
    // past gives 0.
    m_settleTimer.start(int(std::max<qint64>(0, at - now())));
}

void PathFollower::settle()
{
    const qint64 at = now();
    if (at < m_policy.checkAt()) {
        scheduleSettle(); // messages came meanwhile
        return;
    }
    const os::UplinkState state = uplink();
    const PathChangePolicy::Action action = m_policy.settle(at, state);
    if (action == PathChangePolicy::Action::Reestablish)
        qCInfo(lcConnection) << "The uplink changed:" << state.addresses << state.defaultRoutes;
    act(action);
}

void PathFollower::onModeChanged()
{
    // Later changes are measured from the uplink the tunnel came up on.
    if (m_chain.mode() == ConnectionChain::Connected)
        m_policy.tunnelUp(uplink());
}

void PathFollower::act(PathChangePolicy::Action action)
{
    switch (action) {
    case PathChangePolicy::Action::None:
        return;
    case PathChangePolicy::Action::HoldBlock:
        // The sleep watch holds the suspend until this slot returns, so the block is in place
        // before the machine sleeps.
        m_chain.holdForSleep();
        return;
    case PathChangePolicy::Action::Reestablish:
        // The give-up time is set before the attempt, so the retry callback allows further
        // attempts only within giveUpMs (20000 ms by default) of this moment.
        m_policy.attemptBegan(now());
        m_chain.reestablishInPlace([this] { return m_policy.mayRetry(now()); });
        // Messages that came while it ran settle now, measured from the uplink it came up on.
        scheduleSettle();
        return;
    }
}

} // namespace korvane
