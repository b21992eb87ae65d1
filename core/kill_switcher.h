#pragma once

#include "monotonic_clock.h"

class IServerApi;

namespace korvane {

class IPlatform;
class ISettings;

/// The program's kill switch: cuts the machine's network after a break and brings it back (and
/// waits for it) before the next connect.
class KillSwitcher
{
public:
    enum KillSwitchState
    {
        Untouched = 0,
        Restored = 1,
        Cut = 2
    };

    /// Pause between two reachability probes while waiting for the network to come back.
    static constexpr int PROBE_PAUSE_MS = 500;

    /// `clock` times the wait for the network after a restore; a null one is the steady clock.
    KillSwitcher(IServerApi& api, IPlatform& platform, ISettings& settings,
                 int probePauseMs = PROBE_PAUSE_MS, Clock clock = Clock());
    ~KillSwitcher();
    KillSwitcher(const KillSwitcher&) = delete;
    KillSwitcher& operator=(const KillSwitcher&) = delete;

    /// Cuts the network when the kill-switch setting is on and it is not cut already; a cut that
    /// failed is logged and leaves the state as it was.
    void stopInternet();
    /// Switches the cut network back on; true when it answers the reachability probe within
    /// `timeoutSec` seconds (or was already restored). Probes are `probePause()` apart; the last
    /// one starts within the limit.
    bool startInternet(int timeoutSec);
    /// Lifts a cut that an earlier run left in place when it ended without restoring it (a
    /// crash); true when one was lifted. Only for a run that knows no other instance holds a cut.
    bool liftCutLeftBehind();
    bool isInternetOff() const;
    bool haveDisabledNetDevicesByKillSwitch();
    /// Gives the network back without waiting for it; true when anything was restored. The cut
    /// counts as lifted once no cut of ours is left.
    bool enableNetDevices();
    int probePause() const { return probePauseMs; }
    /// Puts lockdown and local-network sharing, as the settings say now, in force.
    void protectionChanged();

private:
    bool canInternetOff();

    KillSwitchState state = Untouched;
    IServerApi& api;
    IPlatform& platform;
    ISettings& settings;
    int probePauseMs;
    Clock clock;
};

} // namespace korvane
