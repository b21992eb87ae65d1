/*
 * Builds the main status page and refreshes it from the core. The constructor styles the form and
 * wires the connection chain's signals and the IP and next-server buttons' hover, press and
 * release signals to slots here. Every refresh goes through showState, which reads the chain's
 * mode, the kill switch, the server list and the address from VpnManager. It then emits one of
 * four state signals and sets buttons, texts and flags to match. The click handlers call
 * StatusController between start and stop of the waiting state, and two busy flags drop a click
 * that arrives while the same handler still runs.
 */
#include "status_widget.h"
#include "message_box.h"

#include "controllers/server_selection_controller.h"
#include "controllers/status_controller.h"
#include "i_buble_message_provider.h"
#include "ui_status_widget.h"
#include "utils.h"
#include "utils/qt_tools.h"
#include "vpn_manager.h"

#include "log_categories.h"
#include <QCoreApplication>
#include <QDebug>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QStyle>

namespace {

// The weight of semibold text in the style sheets below.
const QString semiboldFontWeight = QStringLiteral("500");

// Balloon lifetimes in milliseconds, handed to showBubbleMessage.
const int REESTABLISH_BALLOON_MS = 60000;
const int PROTOCOLS_EXPIRED_BALLOON_MS = 60000;
const int PROTOCOL_CHANGED_BALLOON_MS = 10000;
// Pixels added on each side of a button's text by setButtonTextPadding, so a button gains 72
// pixels beyond its text width.
const int BUTTON_TEXT_PADDING = 36;

// The %1 in this and the two following sheets takes the semibold weight through
// withSemiboldWeight.
const char* const CHANGE_SERVER_STYLE =
    "QPushButton {background: #FFFFFF;border-radius: 28px;margin: 10px;font-style: normal;"
    "font-weight: %1;font-size: 18px;}";
const char* const CONNECT_STYLE =
    "QPushButton {background: #91C51B;border-radius: 28px;font-weight: %1;font-size: 18px;"
    "font-family: Montserrat;}QPushButton:hover {background: #A9DA3A;}";
const char* const DISCONNECT_STYLE =
    "QPushButton {background: #FB1B43;border-radius: 28px;font-weight: %1;font-size: 18px;"
    "font-family: Montserrat;}QPushButton:hover {background: #FF5573;}";
const char* const PROGRESS_STYLE =
    "QProgressBar {border-radius: 3px;border-color: #e3e5e6;border-width : 0.6px;"
    "border-style:solid;padding-top: -5px;}";
const char* const BIG_FLAG_STYLE =
    "QLabel {border-color: #A4ADC2;border-width : 1px;border-style:solid;}";
const char* const PROTECTED_STYLE = "QWidget {color: #91C51B;border-radius: 2px;}";
const char* const UNPROTECTED_STYLE = "QWidget {color: #FB1B43;border-radius: 2px;}";
// The %1 is filled by setIpButtonLook with the underline declaration or with nothing.
const char* const IP_BUTTON_STYLE =
    "QPushButton {color: rgb(39, 60, 79);background-color: transparent;font-family: Montserrat;"
    "font-style: normal;font-weight: 500;font-size: 24px;line-height: 29px;text-align: center;%1}"
    "QPushButton:disabled {color: rgb(39, 60, 79);}"
    // A warning stands where the address does: a sentence, smaller than an address, so that it
    // fits the page's width in every language.
    "QPushButton[warning=\"true\"] {font-size: 17px;}";
// The dynamic property that the IP sheet's [warning="true"] selector matches; only showIpLine sets
// it.
const char* const WARNING_PROPERTY = "warning";

// Fills %1 with the weight and no padding, so "font-weight: %1;" becomes "font-weight: 500;".
QString withSemiboldWeight(const char* styleSheet)
{
    return QString::fromLatin1(styleSheet).arg(semiboldFontWeight, 0, QLatin1Char(' '));
}

// The text is set on every call, but the costly restyle happens only when the warning flag flips.
// A button that never had the property reads false, so a first call with false skips the polish.
void showIpLine(QPushButton* button, const QString& text, bool warning)
{
    button->setText(text);
    if (button->property(WARNING_PROPERTY).toBool() == warning)
        return;
    button->setProperty(WARNING_PROPERTY, warning);
    // A style sheet's rules for a property are read again only when the widget is polished anew.
    button->style()->unpolish(button);
    button->style()->polish(button);
}

} // namespace

namespace Gui {

StatusWidget::StatusWidget(korvane::VpnManager& vpnManager, StatusController& statusController,
                           ServerSelectionController& serverSelectionController,
                           IBubleMessageProvider& bubleMessageProvider, QWidget* parent)
    : AbstractContentPage(parent), vpnManager(vpnManager), statusController(statusController),
      serverSelectionController(serverSelectionController), ui(new Ui::StatusWidget),
      bubleMessageProvider(bubleMessageProvider)
{
    ui->setupUi(this);
    // Both panes start hidden; showState shows the content pane on the first refresh that is not
    // in the Connecting mode.
    ui->progressWidget->hide();
    ui->contentWidget->hide();

    QFont pageFont = font();
    pageFont.setFamily(QStringLiteral("Montserrat"));
    setFont(pageFont);

    ui->topBackground->setColor(QColor(QStringLiteral("#FFFFFF")));
    ui->bottomBackground->setGradient();
    ui->bottomBackground->setColor(QColor(QStringLiteral("#DCE2EF")));
    ui->labelBigFlag->setStyleSheet(QString::fromLatin1(BIG_FLAG_STYLE));

    ui->pushButtonChangeServer->setStyleSheet(withSemiboldWeight(CHANGE_SERVER_STYLE));
    // Parented to the button, so the effect goes away with it.
    auto* shadow = new QGraphicsDropShadowEffect(ui->pushButtonChangeServer);
    shadow->setColor(QColor(0, 0, 0, 25));
    shadow->setOffset(0, 0);
    shadow->setBlurRadius(10);
    ui->pushButtonChangeServer->setGraphicsEffect(shadow);

    setIpButtonLook(false);
    ui->pushButtonConnect->setStyleSheet(withSemiboldWeight(CONNECT_STYLE));
    QtTools::setSemiboldFont(ui->pushButtonConnect);
    ui->progressWidget->setStyleSheet(QString::fromLatin1(PROGRESS_STYLE));
    ui->pushButtonDisconnect->setStyleSheet(withSemiboldWeight(DISCONNECT_STYLE));
    QtTools::setSemiboldFont(ui->pushButtonDisconnect);
    QtTools::setSemiboldFont(ui->labelStatusCaption);
    QtTools::setSemiboldFont(ui->labelIsProtected);
    // The minimum width is measured from the text the form gave the buttons at this point.
    QtTools::setButtonTextPadding(ui->pushButtonConnect, BUTTON_TEXT_PADDING);
    QtTools::setButtonTextPadding(ui->pushButtonDisconnect, BUTTON_TEXT_PADDING);

    korvane::ConnectionChain& chain = vpnManager.connection();
    connect(&chain, &korvane::ConnectionChain::modeChanged, this, &StatusWidget::modeChanged);
    // A network cut needs a fresh address lookup, not just a redraw, so it goes to fillUp.
    connect(&chain, &korvane::ConnectionChain::networkCut, this, &StatusWidget::fillUp);
    connect(&vpnManager, &korvane::VpnManager::protectionSettingsChanged, this,
            [this] { showState(); });
    connect(&chain, &korvane::ConnectionChain::protocolChanged, this,
            &StatusWidget::onProtocolChanged);
    connect(&chain, &korvane::ConnectionChain::protocolsExpired, this,
            &StatusWidget::onProtocolsExpired);
    connect(&chain, &korvane::ConnectionChain::reestablishStarted, this, &StatusWidget::showWaiter);
    // Slots run in connection order, so the waiter is hidden before the reestablish balloon is
    // shown.
    connect(&chain, &korvane::ConnectionChain::reestablishFinished, this,
            &StatusWidget::hideWaiter);
    connect(&chain, &korvane::ConnectionChain::reestablishFinished, this,
            &StatusWidget::onReestablishFinished);
    // The IP button and the next-server button share hover and press handling, so the two act and
    // look like one control.
    connect(ui->pushButtonIp, &HoverPushButton::hoverEntered, this,
            &StatusWidget::onIpButtonHoverEntered);
    connect(ui->pushButtonIp, &HoverPushButton::hoverLeaved, this,
            &StatusWidget::onIpButtonHoverLeaved);
    connect(ui->pushButtonNextServer, &HoverPushButton::hoverEntered, this,
            &StatusWidget::onIpButtonHoverEntered);
    connect(ui->pushButtonNextServer, &HoverPushButton::hoverLeaved, this,
            &StatusWidget::onIpButtonHoverLeaved);
    connect(ui->pushButtonIp, &QPushButton::clicked, this, &StatusWidget::nextServerClick);
    connect(ui->pushButtonNextServer, &QPushButton::pressed, this,
            &StatusWidget::onNextServerButtonsPressed);
    connect(ui->pushButtonIp, &QPushButton::pressed, this,
            &StatusWidget::onNextServerButtonsPressed);
    connect(ui->pushButtonNextServer, &QPushButton::released, this,
            &StatusWidget::onNextServerButtonsReleased);
    connect(ui->pushButtonIp, &QPushButton::released, this,
            &StatusWidget::onNextServerButtonsReleased);
}

StatusWidget::~StatusWidget() = default;

void StatusWidget::reTranslateUI()
{
    ui->retranslateUi(this);
    // retranslateUi puts back the form's static texts; showState writes the live texts over them
    // again.
    showState();
}

void StatusWidget::modeChanged()
{
    fillUp();
}

void StatusWidget::fillUp()
{
    // The address is looked up before the redraw so that showState shows the new one.
    vpnManager.udpateIpInformation();
    showState();
}

bool StatusWidget::isIconOn()
{
    // From the cut on, a tunnel still being taken down is no connection to show.
    korvane::ConnectionChain& chain = vpnManager.connection();
    // For example, mode Connected with the kill switch engaged counts as not connected.
    return chain.mode() == korvane::ConnectionChain::Connected && !chain.isKillswitched();
}

void StatusWidget::showState()
{
    korvane::ConnectionChain& chain = vpnManager.connection();
    const bool connected = isIconOn();
    // The kill switch wins over every mode, then Connecting, then the connected state; anything
    // else is reported as disconnected.
    if (chain.isKillswitched()) {
        emit stateKillSwitched();
    } else if (chain.mode() == korvane::ConnectionChain::Connecting) {
        emit stateConnecting();
    } else if (connected) {
        emit stateConnected(vpnManager.getLastConnectedCountryName());
    } else {
        emit stateDisconnected();
    }
    // While connecting, the panes keep whatever visibility they had.
    if (chain.mode() != korvane::ConnectionChain::Connecting) {
        ui->progressWidget->hide();
        ui->contentWidget->show();
    }

    ui->iconGuarded->setVisible(connected);
    ui->iconNoGuarded->setVisible(!connected);

    // No servers at all hides the connect buttons and the change-server button below.
    const bool empty = vpnManager.vpnServers().servers().servers.isEmpty();
    showServerButtons(empty, connected);

    ui->labelIsConnested->setText(connected ? QObject::tr("label.connected")
                                            : QObject::tr("label.disconnected"));
    ui->isProtectedBackground->setStyleSheet(
        QString::fromLatin1(vpnManager.isProtected() ? PROTECTED_STYLE : UNPROTECTED_STYLE));
    // The spaces keep the text off the edges of the rounded coloured background.
    ui->labelIsProtected->setText(QLatin1Char(' ') + vpnManager.isProtectedText() +
                                  QLatin1Char(' '));

    showBigFlag();
    showSmallFlag();

    // Shown first so that the plain address branch needs no separate show call.
    ui->labelYourIp->show();
    // Blocked, and why: the kill switch's cut after a break, or lockdown while no tunnel is up.
    if (chain.isKillswitched()) {
        showIpLine(ui->pushButtonIp, tr("warning.killswitch_triggered"), true);
        ui->labelYourIp->hide();
    } else if (vpnManager.isNetworkLockedDown()) {
        showIpLine(ui->pushButtonIp, tr("warning.network_blocked_lockdown"), true);
        ui->labelYourIp->hide();
    } else {
        showIpLine(ui->pushButtonIp, vpnManager.ipAdress(), false);
    }

    showCountryName();

    if (empty) {
        ui->pushButtonChangeServer->hide();
        ui->labelNoServers->show();
    } else {
        ui->labelNoServers->hide();
        ui->pushButtonChangeServer->show();
        ui->pushButtonChangeServer->setServerText(vpnManager.vpnServers().currServer().name);
        ui->pushButtonChangeServer->setEnabled(true);
        // The button's setters leave the repaint to their caller.
        ui->pushButtonChangeServer->update();
    }

    // Paints the new state at once; queued events, other slots included, may run before this
    // returns.
    QCoreApplication::processEvents();
}

// With no servers, no connect-type button shows. With servers and no tunnel, only Connect shows.
// With a tunnel, Disconnect shows, and in a multiserver country the next-server button shows and
// the IP button is enabled as well.
void StatusWidget::showServerButtons(bool empty, bool connected)
{
    const bool showConnected = !empty && connected;
    const bool multiserver = showConnected && serverSelectionController.isMultiserverCountry();
    ui->pushButtonConnect->setVisible(!empty && !connected);
    ui->pushButtonDisconnect->setVisible(showConnected);
    ui->pushButtonNextServer->setVisible(multiserver);
    ui->pushButtonIp->setEnabled(multiserver);
}

void StatusWidget::showCountryName()
{
    ui->labelCountryName->setText(vpnManager.getCountryName());
}

// Returns false and skips the callback for an empty code or for bytes that do not decode as an
// image, so the label keeps its previous pixmap.
bool StatusWidget::showFlag(const std::function<void(const QPixmap&)>& callback,
                            FlagPictureSize size, const QString& countryCode)
{
    // An unknown country has no flag to ask for.
    if (countryCode.isEmpty())
        return false;
    QImage image;
    if (!image.loadFromData(vpnManager.receiveFlagPicture(countryCode, size)))
        return false;
    callback(QPixmap::fromImage(image));
    return true;
}

void StatusWidget::showBigFlag()
{
    // Under the kill switch, no country is shown as the exit, so there is no big flag.
    if (vpnManager.connection().isKillswitched()) {
        ui->labelBigFlag->hide();
        return;
    }
    const bool shown = showFlag([this](const QPixmap& flag) { ui->labelBigFlag->setPixmap(flag); },
                                FlagPictureSize::Big, vpnManager.countryCode());
    ui->labelBigFlag->setVisible(shown);
}

void StatusWidget::showSmallFlag()
{
    korvane::VpnServerSelector& selector = vpnManager.vpnServers();
    // A server whose country id is missing from the map yields an empty code, so no flag is
    // requested and the old one stays.
    const int countryId = selector.currServer().countryId;
    const QMap<int, CountryInformation>& countries = selector.servers().countries;
    const QString code =
        countries.contains(countryId) ? countries.value(countryId).code : QString();
    showFlag([this](const QPixmap& flag) { ui->pushButtonChangeServer->setPixmap(flag); },
             FlagPictureSize::Small, code);
}

// The aboutToStartWaiting and aboutToStopWaiting signals bracket both branches, including a
// cancelled box.
void StatusWidget::connectClick()
{
    emit aboutToStartWaiting();
    const QFlags<ProtocolType> protocols = vpnManager.settings().protocolTypes();
    const korvane::ConnectionChain::Environment machine =
        korvane::ConnectionChain::runEnvironment();
    // The warning applies only when all four hold: not running as administrator, an RDP listener
    // present, and IKEv2 as the one protocol in the set.
    const bool warn = !machine.isRunningAsAdministrator() && machine.isRdpListening() &&
                      protocols.testFlag(ProtocolType::IKEv2) && utils::isOneFlagSetted(protocols);
    if (!warn) {
        statusController.connect();
    } else {
        korvane::MessageBox::Request request;
        request.icon = QMessageBox::Warning;
        request.text = QObject::tr("warning.found_rdp_ikev_can_disconnect_it_continue?");
        request.buttons = {{QObject::tr("action.continue"), QMessageBox::AcceptRole},
                           {QObject::tr("action.cancel"), QMessageBox::RejectRole}};
        // 0 is the first listed button, Continue; Cancel or closing the box skips the connect.
        if (korvane::MessageBox::ask(request) == 0)
            statusController.connect();
    }
    emit aboutToStopWaiting();
}

void StatusWidget::disconnectClick()
{
    emit aboutToStartWaiting();
    statusController.disconnect();
    emit aboutToStopWaiting();
}

void StatusWidget::settingsClick()
{
    // The settings button emits no signals until this method returns.
    const QSignalBlocker blocker(ui->pushButtonSettings);
    emit activeWindowChanged();
    statusController.showSettings();
}

void StatusWidget::changeServerClick()
{
    // A second call while changeServer or goToServerSelection still runs, for example through a
    // nested event loop, is ignored.
    if (changeServerBusy)
        return;
    changeServerBusy = true;
    statusController.changeServer();
    statusController.goToServerSelection();
    changeServerBusy = false;
}

void StatusWidget::nextServerClick()
{
    if (nextServerBusy)
        return;
    // Lifts both buttons first so they are not left drawn as pressed during the wait.
    onNextServerButtonsReleased();
    nextServerBusy = true;
    startWaiting();
    statusController.changeServer();
    serverSelectionController.onSwitchToNextServer();
    statusController.serverChanged();
    // Only the server button and its small flag are refreshed here, not the whole page.
    ui->pushButtonChangeServer->setServerText(vpnManager.vpnServers().currServer().name);
    showSmallFlag();
    ui->pushButtonChangeServer->update();
    stopWaiting();
    nextServerBusy = false;
}

void StatusWidget::onProtocolsExpired()
{
    bubleMessageProvider.showBubbleMessage(
        tr("warning.problems_with_vpn_server_connect_to_another_server")
            .arg(vpnManager.vpnServers().currServer().name),
        QSystemTrayIcon::Information, PROTOCOLS_EXPIRED_BALLOON_MS);
    QCoreApplication::processEvents();
}

void StatusWidget::onReestablishFinished(bool isSuccess)
{
    // A failed reestablish shows no balloon; the waiter has already been hidden by hideWaiter.
    if (!isSuccess)
        return;
    qCWarning(korvane::lcGui) << "VPN connection has been reestablished";
    bubleMessageProvider.showBubbleMessage(tr("warning.vpn_connection_was_reestablished"),
                                           QSystemTrayIcon::Information, REESTABLISH_BALLOON_MS);
    QCoreApplication::processEvents();
}

void StatusWidget::showWaiter()
{
    startWaiting();
}

void StatusWidget::hideWaiter()
{
    stopWaiting();
}

void StatusWidget::onProtocolChanged()
{
    bubleMessageProvider.showBubbleMessage(
        tr("warning.protocol_was_changed_due_the_quality_of_the_server"),
        QSystemTrayIcon::Information, PROTOCOL_CHANGED_BALLOON_MS);
    QCoreApplication::processEvents();
}

void StatusWidget::onSettedNewProtocol()
{
    // Without a tunnel the new protocols simply apply on the next connect.
    if (!vpnManager.isConnected())
        return;
    korvane::MessageBox::Request request;
    request.text = QObject::tr("warning.want_reconnect_with_new_protocol_settings?");
    request.buttons = {{QObject::tr("action.yes"), QMessageBox::AcceptRole},
                       {QObject::tr("action.no"), QMessageBox::RejectRole}};
    // Closing the box without an answer keeps the earlier behaviour: only No declines.
    if (korvane::MessageBox::ask(request) == 1)
        return;
    // Reconnects so that the new protocol set is used.
    startWaiting();
    statusController.disconnect();
    statusController.connect();
    stopWaiting();
}

void StatusWidget::setIpButtonLook(bool underlined)
{
    // The whole sheet is replaced, so the underline is the only part that differs between the two
    // looks.
    ui->pushButtonIp->setStyleSheet(
        QString::fromLatin1(IP_BUTTON_STYLE)
            .arg(underlined ? QStringLiteral("text-decoration: underline;") : QString()));
}

void StatusWidget::onIpButtonHoverEntered()
{
    // Underlines only when the IP button acts as the next-server control, the same connected and
    // multiserver case in which showServerButtons enables it.
    if (!isIconOn() || !serverSelectionController.isMultiserverCountry())
        return;
    setIpButtonLook(true);
    ui->pushButtonNextServer->setEnabled(true);
}

void StatusWidget::onIpButtonHoverLeaved()
{
    // Clears an underline held in the font as well as the one in the style sheet.
    QFont plain = ui->pushButtonIp->font();
    plain.setUnderline(false);
    ui->pushButtonIp->setFont(plain);
    setIpButtonLook(false);
    ui->pushButtonNextServer->setEnabled(false);
}

void StatusWidget::onNextServerButtonsPressed()
{
    // Both members are cast to the common QPushButton type so they can share one braced list.
    for (QPushButton* button : {static_cast<QPushButton*>(ui->pushButtonIp),
                                static_cast<QPushButton*>(ui->pushButtonNextServer)}) {
        if (!button->isDown())
            button->setDown(true);
    }
}

void StatusWidget::onNextServerButtonsReleased()
{
    for (QPushButton* button : {static_cast<QPushButton*>(ui->pushButtonIp),
                                static_cast<QPushButton*>(ui->pushButtonNextServer)}) {
        if (button->isDown())
            button->setDown(false);
    }
    // repaint draws at once instead of waiting for the event loop.
    ui->pushButtonIp->repaint();
    ui->pushButtonNextServer->repaint();
}

} // namespace Gui
