#include "path_change_policy.h"

#include <algorithm>

namespace korvane {

PathChangePolicy::PathChangePolicy() : PathChangePolicy(Timing()) {}

PathChangePolicy::PathChangePolicy(Timing timing) : m_timing(timing) {}

void PathChangePolicy::tunnelUp(const os::UplinkState& uplink)
{
    m_uplink = uplink;
}

PathChangePolicy::Action PathChangePolicy::sleeping()
{
    m_asleep = true;
    m_burstStart = -1;
    return Action::HoldBlock;
}

PathChangePolicy::Action PathChangePolicy::resumed()
{
    // The server may have dropped the session while the machine slept, whatever the uplink.
    m_asleep = false;
    m_burstStart = -1;
    return Action::Reestablish;
}

void PathChangePolicy::uplinkMessage(qint64 now)
{
    // Links go down and up around a sleep; the resume re-establishes anyway.
    if (m_asleep)
        return;
    if (m_burstStart < 0)
        m_burstStart = now;
    m_lastMessage = now;
}

qint64 PathChangePolicy::checkAt() const
{
    if (m_burstStart < 0)
        return -1;
    return std::min(m_lastMessage + m_timing.quietMs, m_burstStart + m_timing.longestDelayMs);
}

PathChangePolicy::Action PathChangePolicy::settle(qint64 now, const os::UplinkState& uplink)
{
    if (m_burstStart < 0 || now < checkAt())
        return Action::None;
    m_burstStart = -1;
    if (uplink.defaultRoutes.isEmpty())
        return Action::None;
    // Our own tunnel's links and routes, and refreshes of unchanged addresses, change nothing.
    if (uplink == m_uplink)
        return Action::None;
    m_uplink = uplink;
    return Action::Reestablish;
}

void PathChangePolicy::attemptBegan(qint64 now)
{
    m_giveUpAt = now + m_timing.giveUpMs;
}

bool PathChangePolicy::mayRetry(qint64 now) const
{
    return m_giveUpAt >= 0 && now < m_giveUpAt;
}

} // namespace korvane
