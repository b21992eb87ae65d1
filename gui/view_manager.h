#pragma once

#include "i_view_manager.h"
#include "main_window.h"
#include "new_version_dialog.h"

#include <QLocale>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVector>
#include <initializer_list>
#include <memory>

class ControllerInjector;
class SettingsDialog;
class ViewManagerUtils;
class QWidget;

namespace korvane {
class LanguageMaster;
class VpnManager;
} // namespace korvane

namespace Gui {
class LoginWidget;
class ServerSelectionWidget;
class SplashScreen;
class StatusWidget;
} // namespace Gui

/// The desktop interface as the controllers see it: owns the main window, the pages, the settings
/// and new-version dialogs and the message boxes, puts one page at a time into the window, corrects
/// the fonts once, and reacts to the core, the tray menu and the settings dialog. Lives on the
/// entry's stack for the whole run; GUI thread only.
class ViewManager : public IViewManager
{
public:
    /// Builds the window and the new-version dialog and loads the fonts; the forced exit is the
    /// program's one quit road, which the window's exit flow ends in.
    ViewManager(korvane::VpnManager& vpnManager, korvane::LanguageMaster& languageMaster,
                MainWindow::ForcedExitAction forcedExit);
    ~ViewManager() override;
    ViewManager(const ViewManager&) = delete;
    ViewManager& operator=(const ViewManager&) = delete;

    /// Called once, right after the injector exists: builds the pages and the settings dialog
    /// from its controllers and makes the remaining connections.
    void setControllerInjector(std::shared_ptr<ControllerInjector> injector);
    /// Renews the texts of the pages, the settings dialog and the tray menu.
    void reTranslateUI();

    IViewManagerUtils* utils() override;
    IBubleMessageProvider* bubleMessageProvider() override;
    bool checkUpdateDlg() override;
    void goToSplashScreen() override;
    void goToLogin() override;
    void goToStatus(bool afterLogin) override;
    void goToSettings() override;
    void goToInformation() override;
    void goToServerSelection() override;
    void show() override;
    void setPreloadFinished() override;
    MainWindow* window() override;

    /// Gives the dialog and its widgets the program's dialog font (the About page, button boxes
    /// and menus keep theirs).
    static void useDialogFont(QWidget* dialog);
    /// Gives the windows and pages under these roots the program's page fonts: the size each
    /// form gives is mapped to the program's own, in the program's family. A widget under two
    /// roots is corrected once.
    static void usePageFonts(std::initializer_list<QWidget*> roots);
    /// Adds the program's own font faces to the application's font database.
    static void loadFonts();

    static constexpr int mainWindowWidth = 360;
    static constexpr int mainWindowHeight = 550;

private:
    using SizedWidgets = QVector<QPair<QWidget*, int>>;

    void setCurrentWidget(QWidget* page);
    QWidget* currentWidget();
    void setWindowSize(int width, int height);
    void correctFonts();
    static void correctFonts(QWidget* widget, double scale, SizedWidgets& list);
    void translateKillSwitchTexts();
    void connectWindow();
    void connectPagesAndCore();

    void onServerListBack();
    void onTrayConnect();
    void onLanguageApply(QLocale::Language language);
    void onNewVersionFound(const LastVersionGettingResult& latest);
    void onKillSwitchStateChanged(int state);
    void onModeChanged();
    void onServerChanged();
    void onConnectionProblems();

    korvane::VpnManager& vpnManager;
    korvane::LanguageMaster& languageMaster;
    NewVersionDialog newVersionDialog;
    std::shared_ptr<ControllerInjector> controllerInjector;
    std::unique_ptr<ViewManagerUtils> viewManagerUtils;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<Gui::LoginWidget> loginWidget;
    std::unique_ptr<Gui::StatusWidget> statusWidget;
    std::unique_ptr<Gui::ServerSelectionWidget> serverSelectionWidget;
    std::unique_ptr<SettingsDialog> settingsDialog;
    std::unique_ptr<Gui::SplashScreen> splashScreen;
    QString killSwitchTitle;
    QString killSwitchBody;
    QString killSwitchBodySecondTime;
    // Context of every connection to an object that may outlive this one (the core's signals),
    // so that no reaction runs on a destroyed view manager.
    QObject connectionContext;
};
