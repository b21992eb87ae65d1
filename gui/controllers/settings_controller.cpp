/*
 * Signs out by clearing the token in both the API service and the settings store before opening
 * the login page, and resets an unusable stored protocol choice.
 */
#include "controllers/settings_controller.h"

#include "i_view_manager.h"
#include "utils.h"
#include "vpn_manager.h"

SettingsController::SettingsController(korvane::VpnManager& vpnManager, IViewManager& viewManager)
    : vpnManager_(vpnManager), viewManager_(viewManager)
{
}

// A signed-out client must not go on sending the old token, so it goes from memory too.
void SettingsController::logOut()
{
    vpnManager_.getAPIService().setToken(QString());
    vpnManager_.settings().setToken(QString());
    viewManager_.goToLogin();
}

bool SettingsController::isDebugSettingsVersion() const
{
    return debugSettings_;
}

void SettingsController::fixSettings()
{
    korvane::ISettings& settings = vpnManager_.settings();
    const QFlags<ProtocolType> stored = settings.protocolTypes();
    // An empty choice is reset even in the debug form; otherwise two protocols set, for example,
    // is neither all nor one flag and so becomes ALL_PROTOCOLS.
    const bool unusable =
        stored == QFlags<ProtocolType>() ||
        (!isDebugSettingsVersion() && stored != ALL_PROTOCOLS && !utils::isOneFlagSetted(stored));
    if (unusable)
        settings.setProtocolTypes(ALL_PROTOCOLS);
}
