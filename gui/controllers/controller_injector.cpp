#include "controllers/controller_injector.h"

#include "i_buble_message_provider.h"
#include "i_view_manager.h"
#include "logout_broadcaster.h"
#include "main_window.h"
#include "vpn_manager.h"

#include "log_categories.h"
#include <QCoreApplication>
#include <QDebug>
#include <QSystemTrayIcon>

namespace {
// How long the notice of a forced logout stays.
constexpr int LOGOUT_NOTICE_MS = 10000;
} // namespace

ControllerInjector::ControllerInjector(korvane::VpnManager& vpnManager, IViewManager& viewManager)
    : vpnManager_(vpnManager), viewManager_(viewManager), loginController_(vpnManager, viewManager),
      serverController_(vpnManager, viewManager), settingsController_(vpnManager, viewManager),
      statusController_(vpnManager, viewManager)
{
    connect(
        &vpnManager_.logoutBroadcaster(), &LogoutBroadcaster::needLogout, this,
        [this](const QString& errorText) { onNeedLogout(errorText); }, Qt::QueuedConnection);
    connect(&vpnManager_, &korvane::VpnManager::imageLoadingFinished, this,
            &ControllerInjector::onImageLoaded);
}

bool ControllerInjector::startProgramm(bool elevated)
{
    // They need no answer of the update check, so they do not wait for it.
    vpnManager_.sendStartRequestsAhead();
    if (elevated && viewManager_.checkUpdateDlg()) {
        QCoreApplication::quit();
        return false;
    }
    settingsController_.fixSettings();
    viewManager_.goToSplashScreen();
    viewManager_.show();
    vpnManager_.startImagesLoading();
    return true;
}

void ControllerInjector::onImageLoaded()
{
    MainWindow* window = viewManager_.window();
    // An exit confirmed while the lists loaded: nothing is resumed behind its back.
    const bool exiting = window && window->isExitFromProgramProcessing();
    if (!exiting && vpnManager_.tryAutoLoginOnRestart()) {
        qCInfo(korvane::lcGui) << "Signed in again with the saved token";
        viewManager_.goToStatus(true);
        viewManager_.show();
        korvane::ISettings& settings = vpnManager_.settings();
        if (!settings.isFirstRun() && settings.isAutoConnection()) {
            if (window)
                window->showWaitingPlate();
            statusController_.connect();
            if (window)
                window->hideWaitingPlate();
            if (vpnManager_.connection().mode() != korvane::ConnectionChain::Connected)
                qCWarning(korvane::lcGui) << "Automatic connection failed";
        }
    } else {
        qCInfo(korvane::lcGui) << "No saved sign-in could be resumed";
        viewManager_.goToLogin();
        viewManager_.show();
    }
    viewManager_.setPreloadFinished();
}

// The sign-in is lost for good: the token goes from memory and from the store, so neither this
// run nor the next one sends it again.
void ControllerInjector::onNeedLogout(const QString& errorText)
{
    qCWarning(korvane::lcGui) << "Signed out by the service";
    vpnManager_.getAPIService().setToken(QString());
    vpnManager_.settings().setToken(QString());
    viewManager_.bubleMessageProvider()->showBubbleMessage(errorText, QSystemTrayIcon::Information,
                                                           LOGOUT_NOTICE_MS);
    viewManager_.goToLogin();
}

LoginController& ControllerInjector::loginController()
{
    return loginController_;
}

ServerSelectionController& ControllerInjector::serverController()
{
    return serverController_;
}

SettingsController& ControllerInjector::settingsController()
{
    return settingsController_;
}

StatusController& ControllerInjector::statusController()
{
    return statusController_;
}
