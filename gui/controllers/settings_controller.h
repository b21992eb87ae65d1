#pragma once

class IViewManager;

namespace korvane {
class VpnManager;
}

/// Signing out from the settings dialog, and the repair of the stored protocol choice.
class SettingsController
{
public:
    SettingsController(korvane::VpnManager& vpnManager, IViewManager& viewManager);

    /// Forgets the token (in memory and in the store) and opens the login page.
    void logOut();
    /// Whether the settings dialog runs in its debug form (never in this program).
    bool isDebugSettingsVersion() const;
    /// Stores automatic protocol choice when the stored choice is empty or, outside the debug
    /// form, neither automatic nor exactly one protocol.
    void fixSettings();

private:
    korvane::VpnManager& vpnManager_;
    IViewManager& viewManager_;
    bool debugSettings_ = false;
};
