#include "connection_keeper.h"

#include "i_server_api.h"
#include "os/tunnel_traffic.h"

#include <chrono>

namespace korvane {

ConnectionKeeper::ConnectionKeeper(IServerApi& api, int periodMs)
    : ConnectionKeeper(api, Timing{periodMs, CHECK_BOUND_MS, SILENCE_LIMIT_MS, UNANSWERED_LIMIT},
                       nullptr)
{
}

ConnectionKeeper::ConnectionKeeper(IServerApi& api, const Timing& timing,
                                   os::TunnelTraffic* traffic, Clock clock)
    : api(api), timing_(timing), traffic(traffic), clock(std::move(clock))
{
    timer.setInterval(timing_.periodMs);
    connect(&timer, &QTimer::timeout, this, &ConnectionKeeper::timerTimeout);
}

ConnectionKeeper::~ConnectionKeeper()
{
    stop();
}

void ConnectionKeeper::start()
{
    if (timer.isActive())
        timer.stop();
    checking = false;
    unanswered = 0;
    // The tunnel has just come up (or answered): it counts as alive now.
    lastLifeMs = now();
    lastReceived = traffic ? traffic->receivedPackets() : -1;
    ++generation;
    timer.start();
}

void ConnectionKeeper::stop()
{
    timer.stop();
}

qint64 ConnectionKeeper::now() const
{
    if (clock)
        return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ConnectionKeeper::noteTunnelLife()
{
    const qint64 received = traffic ? traffic->receivedPackets() : -1;
    if (received >= 0 && received != lastReceived)
        lastLifeMs = now();
    lastReceived = received;
}

bool ConnectionKeeper::tunnelIsSilent()
{
    noteTunnelLife();
    return now() - lastLifeMs >= timing_.silenceLimitMs;
}

void ConnectionKeeper::timerTimeout()
{
    if (!timer.isActive() || checking)
        return;
    checking = true;
    const quint64 startedIn = generation;
    noteTunnelLife();
    const IpGettingResult result = api.receiveIpWithin(timing_.checkBoundMs); // local event loop
    if (startedIn != generation) {
        // Stopped and started again meanwhile: this answer belongs to the earlier run, and
        // `checking` now belongs to the new one.
        return;
    }
    if (!timer.isActive() || result.code == 4) {
        checking = false;
        return;
    }
    if (result.code == 0 && result.isProtected) {
        unanswered = 0;
        // The answer's own packets are counted now, so that only later ones show life.
        lastLifeMs = now();
        lastReceived = traffic ? traffic->receivedPackets() : -1;
        checking = false;
        return;
    }
    if (result.code == 2 && ++unanswered < timing_.unansweredLimit && !tunnelIsSilent()) {
        // Unanswered while the tunnel still receives: a lost packet, not a dead tunnel.
        checking = false;
        return;
    }
    stop();
    BreakReason reason = OtherFailure;
    if (result.code == 2)
        reason = NoInternet;
    else if (!result.isProtected)
        reason = NotProtected;
    checking = false;
    emit breakDetected(reason);
}

} // namespace korvane
