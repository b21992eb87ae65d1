#pragma once

#include <QString>

namespace korvane {
namespace os {

/// What one pass of the network switch did.
struct SwitchResult
{
    enum Outcome
    {
        /// The pass changed the machine's network.
        Done,
        /// Nothing was there to change.
        NothingToDo,
        /// The switching facility itself could not be reached; `code` tells why.
        Unavailable,
        /// The facility refused the change; `detail` tells why.
        Failed,
    };
    Outcome outcome = Failed;
    int code = 0;
    QString detail;
};

/// Cuts the whole machine off the network and restores it; the cut outlives the process.
class NetworkSwitch
{
public:
    virtual ~NetworkSwitch() = default;

    /// Stops all traffic in and out but loopback; NothingToDo when the cut is already in place.
    virtual SwitchResult cut() = 0;
    /// Lifts a cut made by any process of ours; NothingToDo when there is none.
    virtual SwitchResult restore() = 0;
    /// Whether a cut of ours is in place, even one a crashed process left.
    virtual bool isCut() = 0;
};

} // namespace os
} // namespace korvane
