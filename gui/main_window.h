#pragma once

#include "i_buble_message_provider.h"

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSessionManager;

namespace korvane {
class VpnManager;
}

namespace Gui {
class AbstractContentPage;
class WaitingPlate;
} // namespace Gui

namespace Ui {
class MainWindow;
}

/// The program's one window and its tray icon: shows one page at a time, lays the waiting plate
/// over it, keeps the title, the tray tooltip and picture in step with the connection, offers the
/// tray menu and runs the exit flow. Exiting always ends in the forced exit it was given.
class MainWindow : public QMainWindow, public IBubleMessageProvider
{
    Q_OBJECT
public:
    /// The program's one quit road: stops the keeper, disconnects (bounded) and quits.
    using ForcedExitAction = std::function<void()>;

    MainWindow(korvane::VpnManager& vpnManager, ForcedExitAction forcedExit,
               QWidget* parent = nullptr);
    ~MainWindow() override;

    /// Makes the page the window's content (null: nothing); the caller keeps owning the page.
    void setContent(Gui::AbstractContentPage* page);
    /// Adopts the plate as a child, keeps it at the window's size and hides it.
    void setWaitingPlate(Gui::WaitingPlate* plate);
    void showBubbleMessage(const QString& text, QSystemTrayIcon::MessageIcon icon,
                           int milliseconds) override;
    /// Shows or hides the tray's connect entry together with its separator.
    void setConnectActionVisibility(bool visible);
    void setConnectActionTitle(const QString& text);
    /// Gives every tray entry the text of its key in the current language.
    void retranslateTrayMenu();
    /// True while an exit is being confirmed and after it was confirmed.
    bool isExitFromProgramProcessing() const;
    /// Replaces the question whether a system tray exists (tests; the default asks the system).
    void setTrayAvailabilityCheck(std::function<bool()> check);

signals:
    void closeButtonClicked();
    void connectFromContextMenuClicked();
    void showSettingsClicked();
    void sizeChanged(QSize size, QSize oldSize);
    void topCenterColorChanged();
    void activeWindowChanged();
    void messageBoxShowed();

public slots:
    /// One more wait over the page; waits nest.
    void showWaitingPlate();
    /// One wait less; the plate goes with the last one.
    void hideWaitingPlate();
    void onConnected(QString country);
    void onDisconnected();
    void onConnecting();
    /// The kill switch holds the network: never shown as connected.
    void onKillSwitched();
    /// A page with no connection to show (sign-in): the title is the product alone and no
    /// country is remembered.
    void onSignedOut();
    /// Exiting is allowed from now on.
    void onPreloadFinished();
    /// The country the title names; a title that names one shows it at once.
    void setLastConnectedCountry(QString country);

private slots:
    void trayActivated(QSystemTrayIcon::ActivationReason reason);
    void forceExitFromProgramm();
    void onCommitDataRequest(QSessionManager& manager);

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildTrayMenu();
    void updateConnectActionForMode();
    void setStateLook(const QString& state, bool withCountry, const QString& trayPicture);
    void showTitle();
    bool confirmExit();
    void exitFromProgramm();
    void showInTaskbar();
    void hideFromTaskbar();
    void paintWidgetToWhite(QWidget* widget);
    QString getTitleCountry() const;

    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    std::unique_ptr<Ui::MainWindow> ui;
    Gui::WaitingPlate* waitingPlate_ = nullptr;
    QAction* connectAction_ = nullptr;
    QAction* connectSeparator_ = nullptr;
    korvane::VpnManager& vpnManager_;
    ForcedExitAction forcedExit_;
    std::function<bool()> trayAvailable_;
    bool exitInProgress_ = false;
    bool preloadFinished_ = false;
    bool hiddenInTray_ = false;
    QString lastConnectedCountry_;
    // What the title shows: the state (none on a page without one) and whether with the country.
    QString titleState_;
    bool titleWithCountry_ = false;
};
