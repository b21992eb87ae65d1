#include "kill_switcher.h"

#include "event_wait.h"
#include "i_platform.h"
#include "i_server_api.h"
#include "i_settings.h"
#include "log_categories.h"

#include <QDebug>

namespace korvane {

KillSwitcher::KillSwitcher(IServerApi& api, IPlatform& platform, ISettings& settings,
                           int probePauseMs, Clock clock)
    : api(api), platform(platform), settings(settings), probePauseMs(probePauseMs),
      clock(std::move(clock))
{
    // Held from the first pass of the firewall on, the start's included.
    platform.setProtection(settings.isBlockWhenDisconnected(), settings.isAllowLocalNetwork());
}

void KillSwitcher::protectionChanged()
{
    const os::SwitchResult r =
        platform.setProtection(settings.isBlockWhenDisconnected(), settings.isAllowLocalNetwork());
    if (r.outcome == os::SwitchResult::Failed || r.outcome == os::SwitchResult::Unavailable)
        qCWarning(lcConnection) << "The protection settings are not in force:" << r.detail;
    else
        qCInfo(lcConnection) << "Protection: lockdown"
                             << (settings.isBlockWhenDisconnected() ? "on" : "off")
                             << ", local network"
                             << (settings.isAllowLocalNetwork() ? "allowed" : "blocked");
}

KillSwitcher::~KillSwitcher()
{
    qCDebug(lcConnection) << "Stop killswitcher";
    if (state == Cut) {
        qCDebug(lcConnection) << "Enable Net Devices";
        enableNetDevices();
    }
}

bool KillSwitcher::canInternetOff()
{
    return settings.isKillSwitch() && state != Cut;
}

void KillSwitcher::stopInternet()
{
    if (!canInternetOff())
        return;
    const OperationResult cut = platform.turnOffInternet();
    // A pass that changed nothing still leaves the network cut when our cut is already in place.
    if (!cut.success && !platform.haveDisabledNetDevicesByKillSwitch()) {
        // Saying "cut" while traffic still flows would hide a leak from the user.
        qCWarning(lcConnection) << "Internet not stopped by killswitch:" << cut.message;
        return;
    }
    state = Cut;
    api.networkPathChanged();
    qCWarning(lcConnection) << "Internet stopped by killswitch";
}

bool KillSwitcher::startInternet(int timeoutSec)
{
    if (state == Restored)
        return true;
    bool changed = false;
    const OperationResult restored = platform.turnOnInternet(changed);
    if (!restored.success) {
        // The network may still be cut: keep the state, so the next call tries again. Only a cut
        // that is there makes this worth a warning; with none, nothing was left to lift.
        if (state == Cut || platform.haveDisabledNetDevicesByKillSwitch())
            qCWarning(lcConnection)
                << "Internet not restored after killswitch:" << restored.message;
        else
            qCDebug(lcConnection) << "Internet not restored after killswitch:" << restored.message;
        return false;
    }
    const bool wasCut = state == Cut;
    state = Restored;
    if (wasCut || changed)
        api.networkPathChanged();
    if (!changed)
        return false;

    const qint64 restoredAt = readClock(clock);
    for (;;) {
        if (readClock(clock) - restoredAt > qint64(timeoutSec) * 1000) {
            qCWarning(lcConnection) << "Internet started after killswitch";
            return false;
        }
        if (api.isThereInternet())
            return true;
        if (QuitAbort::hasBegun())
            return false;
        EventWait().endOnQuit().run(probePauseMs);
    }
}

bool KillSwitcher::liftCutLeftBehind()
{
    if (state != Untouched || !platform.haveDisabledNetDevicesByKillSwitch())
        return false;
    bool changed = false;
    const OperationResult restored = platform.turnOnInternet(changed);
    if (!restored.success) {
        qCWarning(lcConnection) << "A network cut left by an earlier run could not be lifted:"
                                << restored.message;
        return false;
    }
    state = Restored;
    api.networkPathChanged();
    qCWarning(lcConnection) << "A network cut left by an earlier run was lifted";
    return true;
}

bool KillSwitcher::isInternetOff() const
{
    return state == Cut;
}

bool KillSwitcher::haveDisabledNetDevicesByKillSwitch()
{
    return platform.haveDisabledNetDevicesByKillSwitch();
}

bool KillSwitcher::enableNetDevices()
{
    const bool changed = platform.turnOnNetDevices();
    // A cut given back this way is over too: whoever asks afterwards must not read it as held.
    if (state == Cut && !platform.haveDisabledNetDevicesByKillSwitch())
        state = Restored;
    if (changed)
        api.networkPathChanged();
    return changed;
}

} // namespace korvane
