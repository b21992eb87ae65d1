/*
 * Uses the injected clock when one is set, otherwise steady_clock milliseconds, which are
 * comparable only with other readings.
 */
#include "monotonic_clock.h"

#include <chrono>

namespace korvane {

qint64 readClock(const Clock& clock)
{
    if (clock)
        return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace korvane
