#pragma once

#include <QtGlobal>
#include <functional>

namespace korvane {

/// Milliseconds on a clock that never goes back. Timing logic takes one, so a test can run that
/// logic on a clock of its own and judge what it did, not how long it took.
using Clock = std::function<qint64()>;

/// The time on `clock`, or on the system's steady clock when `clock` is null.
qint64 readClock(const Clock& clock);

} // namespace korvane
