#pragma once

#include "monotonic_clock.h"

#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <functional>

class IServerApi;

namespace korvane {

class TunnelProbe;
struct TunnelResolvers;

namespace os {
class TunnelTraffic;
}

/// Watches a live VPN connection: asks the public-IP service every period whether traffic still
/// leaves protected, and reports a break once per start. A check that gets no answer within its
/// short bound counts as a break only once the tunnel itself has gone quiet: while the check
/// waits, the tunnel's own DNS servers are asked through it, and neither their answers nor the
/// tunnel device's received counter showed life for the silence limit. So a dead tunnel is
/// reported within seconds, and a lossy one that still carries is not.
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
    /// While a check waits, the tunnel's DNS servers are asked this often.
    static constexpr int PROBE_INTERVAL_MS = 250;
    /// A tunnel whose DNS servers and device showed no life for this long is dead: several
    /// questions went unanswered meanwhile, which a lossy but live tunnel practically never does.
    static constexpr int SILENCE_LIMIT_MS = 1200;
    /// The same without a DNS server to ask: only the check's own exchange can show life, so the
    /// silence must outlast two checks.
    static constexpr int UNPROBED_SILENCE_LIMIT_MS = 3000;
    /// Unanswered checks in a row that make a break even while the tunnel shows life (it
    /// carries, but the public-IP service cannot be reached through it).
    static constexpr int UNANSWERED_LIMIT = 4;

    using Clock = korvane::Clock;

    /// Periods and limits; the defaults are the product's.
    struct Timing
    {
        int periodMs = CHECK_PERIOD_MS;
        int checkBoundMs = CHECK_BOUND_MS;
        int probeIntervalMs = PROBE_INTERVAL_MS;
        int silenceLimitMs = SILENCE_LIMIT_MS;
        int unprobedSilenceLimitMs = UNPROBED_SILENCE_LIMIT_MS;
        int unansweredLimit = UNANSWERED_LIMIT;
    };

    explicit ConnectionKeeper(IServerApi& api, int periodMs = CHECK_PERIOD_MS);
    /// `traffic` may be null (no device counters), `probe` too (nothing asked through the
    /// tunnel); a null clock is a steady clock.
    ConnectionKeeper(IServerApi& api, const Timing& timing, os::TunnelTraffic* traffic,
                     Clock clock = Clock(), TunnelProbe* probe = nullptr);
    ~ConnectionKeeper() override;

    /// The tunnel to watch from the next start: its device and the DNS servers it handed out.
    /// Without either, only the unanswered limit tells a dead tunnel.
    void watch(const TunnelResolvers& tunnel);
    /// Restarts the periodic check with a fresh period; results of earlier starts are dropped.
    void start();
    void stop();
    int period() const { return timer.interval(); }
    const Timing& timing() const { return timing_; }

signals:
    void breakDetected(korvane::ConnectionKeeper::BreakReason breakReason);

private slots:
    void timerTimeout();
    void probeTick();
    void noteLife();

private:
    /// Notes a rise of the tunnel device's received counter as life.
    void readCounter();
    /// True when the tunnel, as far as anything can tell, has shown no life for its limit.
    bool tunnelIsSilent();
    /// Starts the next check at once, within the same start.
    void checkAgainSoon();
    qint64 now() const;

    IServerApi& api;
    Timing timing_;
    os::TunnelTraffic* traffic;
    Clock clock;
    TunnelProbe* probe;
    QString device;
    QTimer timer;
    QTimer probeTimer;
    bool checking = false;
    int unanswered = 0;
    // When the tunnel last showed life: an answered check or probe, or a rise of its counter.
    qint64 lastLifeMs = 0;
    // When the current run of unanswered checks began: silence counts from there at most, as
    // nothing was asked through the tunnel before.
    qint64 askingSinceMs = 0;
    qint64 lastReceived = -1;
    // Counts starts, so a lookup that outlives a stop/start does not report on the new run.
    quint64 generation = 0;
};

} // namespace korvane
