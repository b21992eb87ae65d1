#pragma once

#include "os/uplink_watch.h"

#include <QtGlobal>

namespace korvane {

/// Decides when a live tunnel must be brought up again because the machine's way out is no
/// longer the one it was made on: at once after a resume, and after a change of the uplink once
/// its burst of address and route messages has settled. It also bounds one re-establishment.
/// Times are milliseconds on one monotonic clock, given by the caller; nothing here waits.
class PathChangePolicy
{
public:
    struct Timing
    {
        static constexpr int QUIET_MS = 300;
        static constexpr int LONGEST_DELAY_MS = 1500;
        static constexpr int GIVE_UP_MS = 20000;

        /// A burst has settled when nothing came for this long...
        int quietMs = QUIET_MS;
        /// ...or this long after its first message, however long it goes on.
        int longestDelayMs = LONGEST_DELAY_MS;
        /// A re-establishment that has not come up by then gives way to the break's road.
        int giveUpMs = GIVE_UP_MS;
    };

    enum class Action
    {
        None,
        /// The machine is about to sleep: block the live tunnel's traffic now.
        HoldBlock,
        /// Bring the live tunnel up again now, on the same server and protocol.
        Reestablish
    };

    PathChangePolicy();
    explicit PathChangePolicy(Timing timing);

    /// The uplink as it was when the live tunnel came up; later changes are measured from it.
    void tunnelUp(const os::UplinkState& uplink);
    Action sleeping();
    Action resumed();
    /// A message about some address or route came at `now`.
    void uplinkMessage(qint64 now);
    /// Whether a settled burst changed the uplink from the one the tunnel was made on; asked
    /// at `checkAt()` or later with the uplink as it is then. An uplink without a default route
    /// leads nowhere yet: the change counts once a route is back.
    Action settle(qint64 now, const os::UplinkState& uplink);
    /// When `settle` is next due; -1 when no burst is pending.
    qint64 checkAt() const;

    /// A re-establishment begins at `now`.
    void attemptBegan(qint64 now);
    /// Whether a failed attempt may be followed by another one at `now`.
    bool mayRetry(qint64 now) const;

private:
    Timing m_timing;
    os::UplinkState m_uplink;
    bool m_asleep = false;
    qint64 m_burstStart = -1;
    qint64 m_lastMessage = -1;
    qint64 m_giveUpAt = -1;
};

} // namespace korvane
