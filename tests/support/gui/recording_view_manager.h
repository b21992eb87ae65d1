#pragma once

#include "i_buble_message_provider.h"
#include "i_view_manager.h"
#include "utils/view_manager_utils.h"

#include <QString>
#include <QStringList>
#include <QVector>

class MainWindow;

namespace korvane::test {

/// An IViewManager without pages: records every navigation call by name ("goToLogin",
/// "goToStatus(true)", ...) and every balloon, shows boxes through the real ViewManagerUtils
/// (answer them with ModalBoxAnswerer) and hands out the main window it was given (may be null).
class RecordingViewManager : public IViewManager, public IBubleMessageProvider
{
public:
    struct Balloon
    {
        QString text;
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
        int milliseconds = 0;
    };

    explicit RecordingViewManager(MainWindow* window = nullptr) : window_(window) {}

    /// What checkUpdateDlg() answers.
    bool updateAccepted = false;
    /// Navigation calls in order.
    QStringList calls;
    QVector<Balloon> balloons;

    void setWindow(MainWindow* window) { window_ = window; }

    IViewManagerUtils* utils() override { return &utils_; }
    IBubleMessageProvider* bubleMessageProvider() override { return this; }
    bool checkUpdateDlg() override;
    void goToSplashScreen() override { calls << QStringLiteral("goToSplashScreen"); }
    void goToLogin() override { calls << QStringLiteral("goToLogin"); }
    void goToStatus(bool afterLogin) override;
    void goToSettings() override { calls << QStringLiteral("goToSettings"); }
    void goToInformation() override { calls << QStringLiteral("goToInformation"); }
    void goToServerSelection() override { calls << QStringLiteral("goToServerSelection"); }
    void show() override { calls << QStringLiteral("show"); }
    void setPreloadFinished() override;
    MainWindow* window() override { return window_; }

    void showBubbleMessage(const QString& text, QSystemTrayIcon::MessageIcon icon,
                           int milliseconds) override;

private:
    ViewManagerUtils utils_;
    MainWindow* window_;
};

} // namespace korvane::test
