#pragma once

#include "monotonic_clock.h"

#include <QObject>
#include <QTimer>

namespace korvane {
class VpnManager;
}

/// The quit road's periods: the disconnect is retried every `retryPeriodMs` until it succeeds or
/// `budgetMs` have passed since the road began; the defaults are the product's. (Declared outside
/// the class so that it can serve as a default argument there.)
struct ForcedExitTiming
{
    int retryPeriodMs = 100;
    int budgetMs = 10000;
};

/// The program's one road out for every quit that asks no question (the tray's Exit after its
/// confirmation, SIGTERM, SIGINT, SIGHUP): stop watching the tunnel, end the waits in progress,
/// disconnect (retried, within a bounded time), mark the program as terminating, then leave the
/// event loop.
class ForcedExit : public QObject
{
    Q_OBJECT
public:
    using Timing = ForcedExitTiming;

    /// `clock` measures the budget; a null one is the steady clock.
    explicit ForcedExit(korvane::VpnManager& vpnManager, Timing timing = {},
                        korvane::Clock clock = korvane::Clock(), QObject* parent = nullptr);

    /// Runs the quit road once; later calls do nothing. Returns at once; the event loop ends when
    /// it is done.
    void run();
    /// True once run() was called (checked by the entry after start-up, when a quit before exec()
    /// would be lost).
    bool isRequested() const;
    /// True once the road is done: the tunnel is down or the time is up.
    bool isFinished() const;
    /// Serves events until the road is done (for the entry, when run() came before its event
    /// loop).
    void waitUntilFinished();

signals:
    void finished();

private:
    void attemptDisconnect();
    void finish();

    korvane::VpnManager& vpnManager;
    Timing timing;
    bool requested = false;
    bool done = false;
    int attempts = 0;
    korvane::Clock clock;
    qint64 startedAt = 0;
    QTimer retryTimer;
};
