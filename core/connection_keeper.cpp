#include "connection_keeper.h"

#include "i_server_api.h"
#include "log_categories.h"
#include "os/tunnel_traffic.h"
#include "tunnel_probe.h"
#include "tunnel_resolvers.h"

namespace korvane {

ConnectionKeeper::ConnectionKeeper(IServerApi& api, int periodMs)
    : ConnectionKeeper(
          api,
          [periodMs] {
              Timing timing;
              timing.periodMs = periodMs;
              return timing;
          }(),
          nullptr)
{
}

ConnectionKeeper::ConnectionKeeper(IServerApi& api, const Timing& timing,
                                   os::TunnelTraffic* traffic, Clock clock, TunnelProbe* probe)
    : api(api), timing_(timing), traffic(traffic), clock(std::move(clock)), probe(probe)
{
    timer.setInterval(timing_.periodMs);
    connect(&timer, &QTimer::timeout, this, &ConnectionKeeper::timerTimeout);
    probeTimer.setInterval(timing_.probeIntervalMs);
    connect(&probeTimer, &QTimer::timeout, this, &ConnectionKeeper::probeTick);
    if (probe)
        connect(probe, &TunnelProbe::answered, this, &ConnectionKeeper::noteLife);
}

ConnectionKeeper::~ConnectionKeeper()
{
    stop();
}

void ConnectionKeeper::watch(const TunnelResolvers& tunnel)
{
    device = tunnel.device;
    if (probe)
        probe->setTargets(tunnel.servers);
}

void ConnectionKeeper::start()
{
    if (timer.isActive())
        timer.stop();
    probeTimer.stop();
    checking = false;
    unanswered = 0;
    // The tunnel has just come up (or answered): it counts as alive now.
    lastLifeMs = now();
    lastReceived = traffic ? traffic->receivedPackets(device) : -1;
    ++generation;
    timer.start();
}

void ConnectionKeeper::stop()
{
    timer.stop();
    probeTimer.stop();
}

qint64 ConnectionKeeper::now() const
{
    return readClock(clock);
}

void ConnectionKeeper::noteLife()
{
    lastLifeMs = now();
}

void ConnectionKeeper::readCounter()
{
    const qint64 received = traffic ? traffic->receivedPackets(device) : -1;
    if (received >= 0 && received != lastReceived)
        noteLife();
    lastReceived = received;
}

void ConnectionKeeper::probeTick()
{
    readCounter();
    if (probe)
        probe->send();
}

bool ConnectionKeeper::tunnelIsSilent()
{
    readCounter();
    const bool probing = probe && probe->hasTargets();
    if (!probing && lastReceived < 0)
        return false; // nothing tells: the unanswered limit decides
    const int limit = probing ? timing_.silenceLimitMs : timing_.unprobedSilenceLimitMs;
    return now() - qMax(lastLifeMs, askingSinceMs) >= limit;
}

void ConnectionKeeper::checkAgainSoon()
{
    const quint64 startedIn = generation;
    QTimer::singleShot(0, this, [this, startedIn] {
        if (startedIn == generation)
            timerTimeout();
    });
}

void ConnectionKeeper::timerTimeout()
{
    if (!timer.isActive() || checking)
        return;
    checking = true;
    const quint64 startedIn = generation;
    readCounter();
    if (unanswered == 0)
        askingSinceMs = now();
    probeTimer.start();
    const IpGettingResult result = api.receiveIpWithin(timing_.checkBoundMs); // local event loop
    if (startedIn != generation) {
        // Stopped and started again meanwhile: this answer belongs to the earlier run, and
        // `checking` and the probe now belong to the new one.
        return;
    }
    probeTimer.stop();
    if (!timer.isActive() || result.code == 4) {
        checking = false;
        return;
    }
    if (result.code == 0 && result.isProtected) {
        unanswered = 0;
        // The answer's own packets are counted now, so that only later ones show life.
        noteLife();
        lastReceived = traffic ? traffic->receivedPackets(device) : -1;
        checking = false;
        return;
    }
    if (result.code == 2) {
        qCDebug(lcConnection) << "Check unanswered; the tunnel" << device << "last showed life"
                              << now() - lastLifeMs << "ms ago";
    }
    if (result.code == 2 && ++unanswered < timing_.unansweredLimit && !tunnelIsSilent()) {
        // Unanswered while the tunnel still shows life: a lost packet, not a dead tunnel. The
        // next check goes at once, so a tunnel that died meanwhile is not given a period more.
        checking = false;
        checkAgainSoon();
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
