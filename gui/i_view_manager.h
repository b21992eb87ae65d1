#pragma once

class IBubleMessageProvider;
class IViewManagerUtils;
class MainWindow;

/// How the controllers move the interface from page to page and reach the boxes, the balloons
/// and the main window. Every operation runs on the GUI thread and returns once its effect is
/// visible (the modal ones after their dialog closed).
class IViewManager
{
public:
    virtual ~IViewManager() = default;

    /// The message-box utilities; never null, the same object for the whole run.
    virtual IViewManagerUtils* utils() = 0;
    /// The provider of tray balloons; never null.
    virtual IBubleMessageProvider* bubleMessageProvider() = 0;
    /// Offers a newer build; true only when the user accepted it and the hand-over has started.
    virtual bool checkUpdateDlg() = 0;
    virtual void goToSplashScreen() = 0;
    virtual void goToLogin() = 0;
    /// Opens the status page (the argument carries nothing); coming back from the server list
    /// it re-checks the current server.
    virtual void goToStatus(bool afterLogin) = 0;
    /// The settings dialog on its general tab, modally; nothing while it is open already.
    virtual void goToSettings() = 0;
    /// The settings dialog on its About tab, modally.
    virtual void goToInformation() = 0;
    virtual void goToServerSelection() = 0;
    /// Shows, restores and activates the main window.
    virtual void show() = 0;
    /// From now on the user may exit; called once, at the end of start-up.
    virtual void setPreloadFinished() = 0;
    /// The main window: its waiting plate and its exit state.
    virtual MainWindow* window() = 0;
};
