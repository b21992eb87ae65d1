#pragma once

#include "controllers/login_controller.h"
#include "controllers/server_selection_controller.h"
#include "controllers/settings_controller.h"
#include "controllers/status_controller.h"

#include <QObject>

class IViewManager;

namespace korvane {
class VpnManager;
}

/// Owns the four controllers and runs the second half of start-up: the update check, the
/// protocol repair, the splash page, the list and flag prefetch, and then either the resumed
/// sign-in or the login page. A forced logout becomes a tray notice and the login page.
class ControllerInjector : public QObject
{
    Q_OBJECT
public:
    ControllerInjector(korvane::VpnManager& vpnManager, IViewManager& viewManager);

    /// The start-up sequence; false when the program must end at once (an update was accepted).
    bool startProgramm(bool elevated);

    LoginController& loginController();
    ServerSelectionController& serverController();
    SettingsController& settingsController();
    StatusController& statusController();

public slots:
    /// After the start-up prefetch: resumes the previous sign-in or opens the login page.
    void onImageLoaded();

private:
    void onNeedLogout(const QString& errorText);

    korvane::VpnManager& vpnManager_;
    IViewManager& viewManager_;
    LoginController loginController_;
    ServerSelectionController serverController_;
    SettingsController settingsController_;
    StatusController statusController_;
};
