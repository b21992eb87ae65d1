#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class IServerApi;

namespace korvane {

namespace os {
class TunnelTraffic;
}

/// Watches a live VPN connection: asks the public-IP service every period whether traffic still
/// leaves protected, and reports a break once per start. A check that gets no answer within its
/// short bound counts as a break only once the tunnel itself has gone quiet: nothing received
/// for the silence limit, read from the tunnel devices' counters and the last answered check.
/// So a dead tunnel is reported within seconds, and a lossy one that still carries is not.
class ConnectionKeeper : public QObject
{
    Q_OBJECT
public:
    enum BreakReason
    {
        OtherFailure = 0,
        NotProtected = 1,
        NoInternet = 2
    };
    Q_ENUM(BreakReason)

    /// Period of the public-IP check while connected.
    static constexpr int CHECK_PERIOD_MS = 1500;
    /// Bound of one check: through a live tunnel the answer takes a fraction of it.
    static constexpr int CHECK_BOUND_MS = 1500;
    /// A tunnel that received nothing for this long while a check went unanswered is dead.
    static constexpr int SILENCE_LIMIT_MS = 2000;
    /// Unanswered checks in a row that make a break even while tunnel devices still receive
    /// (another program's tunnel may be the one receiving).
    static constexpr int UNANSWERED_LIMIT = 4;

    /// Milliseconds on a clock that never goes back.
    using Clock = std::function<qint64()>;

    /// Periods and limits; the defaults are the product's.
    struct Timing
    {
        int periodMs = CHECK_PERIOD_MS;
        int checkBoundMs = CHECK_BOUND_MS;
        int silenceLimitMs = SILENCE_LIMIT_MS;
        int unansweredLimit = UNANSWERED_LIMIT;
    };

    explicit ConnectionKeeper(IServerApi& api, int periodMs = CHECK_PERIOD_MS);
    /// `traffic` may be null (no counters: only answered checks show life); a null clock is a
    /// steady clock.
    ConnectionKeeper(IServerApi& api, const Timing& timing, os::TunnelTraffic* traffic,
                     Clock clock = Clock());
    ~ConnectionKeeper() override;

    /// Restarts the periodic check with a fresh period; results of earlier starts are dropped.
    void start();
    void stop();
    int period() const { return timer.interval(); }
    const Timing& timing() const { return timing_; }

signals:
    void breakDetected(korvane::ConnectionKeeper::BreakReason breakReason);

private slots:
    void timerTimeout();

private:
    /// Notes a rise of the tunnel devices' received counter as life.
    void noteTunnelLife();
    /// True when the tunnel has shown no life for the silence limit.
    bool tunnelIsSilent();
    qint64 now() const;

    IServerApi& api;
    Timing timing_;
    os::TunnelTraffic* traffic;
    Clock clock;
    QTimer timer;
    bool checking = false;
    int unanswered = 0;
    // When the tunnel last showed life: an answered check or a rise of its received counter.
    qint64 lastLifeMs = 0;
    qint64 lastReceived = -1;
    // Counts starts, so a lookup that outlives a stop/start does not report on the new run.
    quint64 generation = 0;
};

} // namespace korvane
