#include "connection_keeper.h"

#include "i_server_api.h"

namespace korvane {

ConnectionKeeper::ConnectionKeeper(IServerApi& api, int periodMs) : api(api)
{
    timer.setInterval(periodMs);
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
    ++generation;
    timer.start();
}

void ConnectionKeeper::stop()
{
    timer.stop();
}

void ConnectionKeeper::timerTimeout()
{
    if (!timer.isActive() || checking)
        return;
    checking = true;
    const quint64 startedIn = generation;
    const IpGettingResult result = api.receiveIp(); // runs a local event loop
    if (startedIn != generation) {
        // Stopped and started again meanwhile: this answer belongs to the earlier run, and
        // `checking` now belongs to the new one.
        return;
    }
    if (!timer.isActive() || result.code == 4) {
        checking = false;
        return;
    }
    if (result.code != 0 || !result.isProtected) {
        stop();
        BreakReason reason = OtherFailure;
        if (result.code == 2)
            reason = NoInternet;
        else if (!result.isProtected)
            reason = NotProtected;
        checking = false;
        emit breakDetected(reason);
        return;
    }
    checking = false;
}

} // namespace korvane
