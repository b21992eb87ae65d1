#pragma once

#include "abstract_content_page.h"
#include "shared_types.h"

#include <QPixmap>
#include <QString>
#include <functional>
#include <memory>

class IBubleMessageProvider;
class ServerSelectionController;
class StatusController;

namespace korvane {
class VpnManager;
}

namespace Ui {
class StatusWidget;
}

namespace Gui {

/// The main page: whether the tunnel is up, the public address with its country and flag, the
/// current server, and the buttons that connect, disconnect, open the settings and switch to the
/// next server of the same country. It keeps no state of its own: every refresh reads the core.
class StatusWidget : public AbstractContentPage
{
    Q_OBJECT
public:
    /// The references must outlive the page.
    StatusWidget(korvane::VpnManager& vpnManager, StatusController& statusController,
                 ServerSelectionController& serverSelectionController,
                 IBubleMessageProvider& bubleMessageProvider, QWidget* parent = nullptr);
    ~StatusWidget() override;

    /// Puts the form's texts back in the current language and redraws without a new lookup.
    void reTranslateUI();

signals:
    void stateConnected(QString contry);
    void stateDisconnected();
    void stateConnecting();
    /// The kill switch holds the network.
    void stateKillSwitched();

public slots:
    /// A new mode of the connection chain: a full refresh.
    void modeChanged();
    /// Looks up the public address again, then redraws.
    void fillUp();
    void onProtocolChanged();
    void onProtocolsExpired();
    void showWaiter();
    void hideWaiter();
    void onReestablishFinished(bool isSuccess);
    void onIpButtonHoverEntered();
    void onIpButtonHoverLeaved();
    void onNextServerButtonsPressed();
    void onNextServerButtonsReleased();
    /// The stored protocol set changed: while connected, offers to reconnect with it.
    void onSettedNewProtocol();

private slots:
    void settingsClick();
    void nextServerClick();
    void changeServerClick();
    void connectClick();
    void disconnectClick();

private:
    void showState();
    bool isIconOn();
    void showCountryName();
    void showBigFlag();
    void showSmallFlag();
    bool showFlag(const std::function<void(const QPixmap&)>& callback, FlagPictureSize size,
                  const QString& countryCode);
    void showServerButtons(bool empty, bool connected);
    void setIpButtonLook(bool underlined);

    korvane::VpnManager& vpnManager;
    StatusController& statusController;
    ServerSelectionController& serverSelectionController;
    std::unique_ptr<Ui::StatusWidget> ui;
    IBubleMessageProvider& bubleMessageProvider;
    bool changeServerBusy = false;
    bool nextServerBusy = false;
};

} // namespace Gui
