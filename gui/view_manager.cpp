/*
 * Implements ViewManager, which drives the desktop interface for the controllers. The constructor
 * builds the window, loads fonts and wires the window's own signals. setControllerInjector must
 * run before any page method: it creates the pages, the settings dialog and the splash screen, and
 * wires their signals and the core's to ViewManager's handlers. Each goTo method puts one page
 * into the main window and records it through viewManagerUtils as the current page. That page
 * parents message boxes and decides the tray's connect action and the window sizing. Fonts are
 * corrected once, by recording every widget's point size first and then mapping it through a fixed
 * table.
 */
#include "view_manager.h"

#include "about_programm_windows_widget.h"
#include "connection_chain.h"
#include "controllers/controller_injector.h"
#include "kill_switcher.h"
#include "language_master.h"
#include "login_widget.h"
#include "product.h"
#include "server_selection_widget.h"
#include "settings_dialog.h"
#include "splash_screen.h"
#include "status_widget.h"
#include "utils/view_manager_utils.h"
#include "vpn_manager.h"
#include "vpn_server_selector.h"
#include "waiting_plate.h"

#include "log_categories.h"
#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

// Family set on every widget that the font passes correct.
const char FONT_FAMILY[] = "Montserrat";
// Pixel size useDialogFont gives every widget of the settings dialog, whatever size its form set.
const int DIALOG_FONT_PIXELS = 13;
// How long a tray balloon from onTrayConnect stays, in milliseconds.
const int BALLOON_MS = 10000;

// Regular is listed twice on purpose: the list is the one the program has always loaded.
const char* const FONT_FILES[] = {
    ":/fonts/Montserrat/Montserrat-Regular.ttf",
    ":/fonts/Montserrat/Montserrat-Bold.ttf",
    ":/fonts/Montserrat/Montserrat-BoldItalic.ttf",
    ":/fonts/Montserrat/Montserrat-ExtraBold.ttf",
    ":/fonts/Montserrat/Montserrat-ExtraBoldItalic.ttf",
    ":/fonts/Montserrat/Montserrat-Italic.ttf",
    ":/fonts/Montserrat/Montserrat-Light.ttf",
    ":/fonts/Montserrat/Montserrat-LightItalic.ttf",
    ":/fonts/Montserrat/Montserrat-Regular.ttf",
    ":/fonts/Montserrat/Montserrat-SemiBold.ttf",
    ":/fonts/Montserrat/Montserrat-SemiBoldItalic.ttf",
};

// Point size found on a widget -> point size to set.
const QPair<int, double> FONT_TABLE[] = {
    {8, 6.0},   {9, 7.0},   {10, 7.5},  {11, 8.0},  {12, 9.0},  {13, 10.0}, {14, 10.5},
    {15, 11.0}, {16, 12.0}, {17, 13.0}, {18, 13.5}, {19, 14.0}, {20, 14.5}, {21, 15.0},
    {22, 16.0}, {23, 17.0}, {24, 18.0}, {26, 20.0}, {29, 22.0}, {32, 24.0}, {35, 26.0},
    {36, 27.0}, {37, 28.0}, {38, 29.0}, {40, 30.0}, {42, 32.0}, {45, 34.0}, {48, 36.0},
};

/// The point size the program gives a form's point size; sizes the table does not list stay.
double pageFontSize(int size)
{
    // Linear search over the table; for example, 14 gives 10.5, while 25, which is not listed, is
    // returned unchanged as 25.
    for (const auto& row : FONT_TABLE)
        if (row.first == size)
            return row.second;
    return size;
}

} // namespace

// The pages built from the injector's controllers do not exist yet, so only the window's own
// signals can be connected here.
ViewManager::ViewManager(korvane::VpnManager& vpnManager_, korvane::LanguageMaster& languageMaster_,
                         MainWindow::ForcedExitAction forcedExit)
    : vpnManager(vpnManager_), languageMaster(languageMaster_),
      viewManagerUtils(std::make_unique<ViewManagerUtils>()),
      mainWindow(std::make_unique<MainWindow>(vpnManager_, std::move(forcedExit)))
{
    newVersionDialog.setVpnManager(&vpnManager);
    // Runs before any page exists, so the family is in the font database by the time correctFonts
    // sets it.
    loadFonts();
    // Fills the kill switch texts in the language loaded now; reTranslateUI fills them again after
    // a language change.
    translateKillSwitchTexts();
    connectWindow();
}

// Tears down in a fixed order. The login page is made the content, the other pages are destroyed,
// the content is cleared, and then the login page goes, so the window never holds a destroyed page
// as content. Without an injector every page pointer is null and the resets do nothing.
ViewManager::~ViewManager()
{
    // Taking any other page out of the window's stack before the pages go.
    if (loginWidget)
        mainWindow->setContent(loginWidget.get());
    splashScreen.reset();
    settingsDialog.reset();
    serverSelectionWidget.reset();
    statusWidget.reset();
    mainWindow->setContent(nullptr);
    loginWidget.reset();
}

void ViewManager::loadFonts()
{
    // A face that fails to load is substituted by Qt; nothing to report.
    for (const char* file : FONT_FILES)
        QFontDatabase::addApplicationFont(QString::fromLatin1(file));
}

void ViewManager::translateKillSwitchTexts()
{
    killSwitchTitle = QObject::tr("title.kill_switch_triggered");
    killSwitchBody = QObject::tr("body.kill_switch_triggered");
    killSwitchBodySecondTime = QObject::tr("body.kill_switch_triggered_second_time");
}

void ViewManager::connectWindow()
{
    MainWindow* window = mainWindow.get();
    // The window is both sender and context, so these lambdas are disconnected when the window is
    // destroyed.
    QObject::connect(window, &MainWindow::closeButtonClicked, window,
                     [this] { onServerListBack(); });
    QObject::connect(window, &MainWindow::connectFromContextMenuClicked, window,
                     [this] { onTrayConnect(); });
    QObject::connect(window, &MainWindow::showSettingsClicked, window,
                     [this] { static_cast<IViewManager*>(this)->goToSettings(); });
}

// Pages need the injector's controllers, so they are built here; the status page also gets the
// server controller and the main window.
void ViewManager::setControllerInjector(std::shared_ptr<ControllerInjector> injector)
{
    controllerInjector = std::move(injector);
    loginWidget =
        std::make_unique<Gui::LoginWidget>(vpnManager, controllerInjector->loginController());
    statusWidget =
        std::make_unique<Gui::StatusWidget>(vpnManager, controllerInjector->statusController(),
                                            controllerInjector->serverController(), *mainWindow);
    serverSelectionWidget = std::make_unique<Gui::ServerSelectionWidget>(
        vpnManager, controllerInjector->serverController());
    settingsDialog = std::make_unique<SettingsDialog>(
        vpnManager, controllerInjector->settingsController(), languageMaster);
    splashScreen = std::make_unique<Gui::SplashScreen>();
    // The connections need the settings dialog and the status page, so they follow their creation.
    connectPagesAndCore();
    // The waiting plate is the one onTrayConnect shows and hides around a tray connect.
    mainWindow->setWaitingPlate(new Gui::WaitingPlate());
    // Fonts are corrected only after every page exists, since correctFonts walks all of them.
    correctFonts();
    loginWidget->correctFontAfterScale();
}

void ViewManager::connectPagesAndCore()
{
    SettingsDialog* dialog = settingsDialog.get();
    // Dialog and core signals use connectionContext, a member of this object, so they are cut when
    // the view manager is destroyed even if the senders live on.
    QObject::connect(dialog, &SettingsDialog::onLanguageApplySignal, &connectionContext,
                     [this](QLocale::Language language) { onLanguageApply(language); });
    QObject::connect(dialog, &SettingsDialog::checkNewVersionAppSignal, &connectionContext,
                     [this](const LastVersionGettingResult& latest) { onNewVersionFound(latest); });
    QObject::connect(dialog, &SettingsDialog::killSwitchChangState, &connectionContext,
                     [this](int state) { onKillSwitchStateChanged(state); });

    korvane::ConnectionChain& chain = vpnManager.connection();
    // Direct connections run the handler in the emitting thread at once, not through the event
    // queue.
    QObject::connect(
        &chain, &korvane::ConnectionChain::modeChanged, &connectionContext,
        [this] { onModeChanged(); }, Qt::DirectConnection);
    QObject::connect(
        &vpnManager.vpnServers(), &korvane::VpnServerSelector::serverWasChanged, &connectionContext,
        [this] { onServerChanged(); }, Qt::DirectConnection);
    QObject::connect(
        &chain, &korvane::ConnectionChain::protocolsExpired, &connectionContext,
        [this] { onConnectionProblems(); }, Qt::DirectConnection);

    Gui::StatusWidget* status = statusWidget.get();
    MainWindow* window = mainWindow.get();
    // The status page's state signals go straight to the window's slots; the window is the
    // context, so these end with it.
    QObject::connect(status, &Gui::StatusWidget::stateConnected, window, &MainWindow::onConnected);
    QObject::connect(status, &Gui::StatusWidget::stateDisconnected, window,
                     &MainWindow::onDisconnected);
    QObject::connect(status, &Gui::StatusWidget::stateConnecting, window,
                     &MainWindow::onConnecting);
    QObject::connect(status, &Gui::StatusWidget::stateKillSwitched, window,
                     &MainWindow::onKillSwitched);
    // Queued, so the status page handles a new protocol from the event loop after the dialog's
    // emission returns.
    QObject::connect(dialog, &SettingsDialog::settedNewProtocol, status,
                     &Gui::StatusWidget::onSettedNewProtocol, Qt::QueuedConnection);
}

// Needs setControllerInjector to have run, since every page is dereferenced.
void ViewManager::reTranslateUI()
{
    loginWidget->reTranslateUI();
    statusWidget->reTranslateUI();
    settingsDialog->reTranslateUI();
    serverSelectionWidget->reTranslateUI();
    mainWindow->retranslateTrayMenu();
    translateKillSwitchTexts();
}

IViewManagerUtils* ViewManager::utils()
{
    return viewManagerUtils.get();
}

IBubleMessageProvider* ViewManager::bubleMessageProvider()
{
    return mainWindow.get();
}

// Reports a failed install first, then runs the update check and returns its result.
bool ViewManager::checkUpdateDlg()
{
    newVersionDialog.reportInstallFailure();
    return newVersionDialog.checkUpdate();
}

// The tray's connect action shows on the status page, and on the server list only while connected;
// on the login page or in settings it is hidden. The page also becomes the parent for messages and
// the widget the wait cursor may disable.
void ViewManager::setCurrentWidget(QWidget* page)
{
    const bool connectActionVisible =
        page == statusWidget.get() ||
        (page == serverSelectionWidget.get() &&
         vpnManager.connection().mode() == korvane::ConnectionChain::Connected);
    mainWindow->setConnectActionVisibility(connectActionVisible);
    viewManagerUtils->setParentForMessages(page);
}

// The current page lives only in viewManagerUtils, so the two never disagree.
QWidget* ViewManager::currentWidget()
{
    return viewManagerUtils->parentForMessages();
}

// The size is a minimum. The window is adjusted to its content except on the server list, which
// keeps its size.
void ViewManager::setWindowSize(int width, int height)
{
    mainWindow->setMinimumSize(width, height);
    if (currentWidget() != serverSelectionWidget.get())
        mainWindow->adjustSize();
}

// Each goTo sets the current page before the content, so the connect action and the message parent
// already match the page being shown.
void ViewManager::goToSplashScreen()
{
    setCurrentWidget(splashScreen.get());
    mainWindow->setContent(splashScreen.get());
    setWindowSize(mainWindowWidth, mainWindowHeight);
}

void ViewManager::goToLogin()
{
    setCurrentWidget(loginWidget.get());
    mainWindow->setContent(loginWidget.get());
    mainWindow->onSignedOut();
    setWindowSize(mainWindowWidth, mainWindowHeight);
    qCInfo(korvane::lcGui) << "The login page is shown";
}

// The flag is ignored. Coming back from the server list, the status controller is told that the
// server changed, between the page's waiting start and stop.
void ViewManager::goToStatus(bool)
{
    QWidget* previous = currentWidget();
    // The refresh puts the state into the title, with the current server's country.
    mainWindow->setLastConnectedCountry(vpnManager.getLastConnectedCountryName());
    statusWidget->fillUp();
    setCurrentWidget(statusWidget.get());
    mainWindow->setContent(statusWidget.get());
    if (previous == serverSelectionWidget.get()) {
        statusWidget->startWaiting();
        controllerInjector->statusController().serverChanged();
        statusWidget->stopWaiting();
    }
    setWindowSize(mainWindowWidth, mainWindowHeight);
}

void ViewManager::goToServerSelection()
{
    serverSelectionWidget->fillUp();
    setCurrentWidget(serverSelectionWidget.get());
    mainWindow->setContent(serverSelectionWidget.get());
    // Height 0 lets the minimum height drop to 0; since this is the server list, setWindowSize
    // skips adjustSize.
    setWindowSize(mainWindowWidth, 0);
}

void ViewManager::goToSettings()
{
    // A second request while the dialog is open does nothing, since the exec below is still
    // running.
    if (settingsDialog->isVisible())
        return;
    QWidget* previous = currentWidget();
    settingsDialog->fillUp();
    settingsDialog->selectSettingsTab();
    setCurrentWidget(settingsDialog.get());
    // exec blocks until the dialog closes; the previous page becomes current again afterwards.
    settingsDialog->exec();
    setCurrentWidget(previous);
}

// Unlike goToSettings, this has no open-dialog guard and leaves the dialog as the current page
// after it closes.
void ViewManager::goToInformation()
{
    settingsDialog->fillUp();
    settingsDialog->selectInformationTab();
    setCurrentWidget(settingsDialog.get());
    settingsDialog->exec();
}

void ViewManager::show()
{
    mainWindow->show();
    // Clears a minimized or maximized state, then brings the window forward.
    mainWindow->setWindowState(Qt::WindowNoState);
    mainWindow->activateWindow();
}

void ViewManager::setPreloadFinished()
{
    mainWindow->onPreloadFinished();
}

MainWindow* ViewManager::window()
{
    return mainWindow.get();
}

void ViewManager::correctFonts()
{
    // The window and its pages go in one pass, so a page already inside the window is listed under
    // two roots.
    usePageFonts({mainWindow.get(), loginWidget.get(), serverSelectionWidget.get(),
                  statusWidget.get(), &newVersionDialog, splashScreen.get()});
    useDialogFont(settingsDialog.get());
}

void ViewManager::usePageFonts(std::initializer_list<QWidget*> roots)
{
    // Every size is recorded before any font changes, so a parent's new font cannot leak into
    // the sizes read from its children, and a page already inside the window is not corrected
    // twice.
    SizedWidgets pages;
    for (QWidget* root : roots)
        correctFonts(root, 1.0, pages);

    // Sizes are truncated: 14 maps to 10.5 and is set as 10. A pixel-sized font has point size -1,
    // so -1 × 1.0 + 0.5 is cast to 0; it keeps its size and only gets the family.
    for (const auto& entry : pages) {
        QFont font = entry.first->font();
        // A font given in pixels has no point size to correct.
        if (entry.second > 0)
            font.setPointSize(static_cast<int>(pageFontSize(entry.second)));
        font.setFamily(QString::fromLatin1(FONT_FAMILY));
        entry.first->setFont(font);
    }
}

// Every widget under the dialog that correctFonts does not skip gets 13 pixels in the program's
// family, whatever size was recorded.
void ViewManager::useDialogFont(QWidget* dialog)
{
    SizedWidgets dialogs;
    correctFonts(dialog, 1.0, dialogs);
    for (const auto& entry : dialogs) {
        QFont font = entry.first->font();
        font.setPixelSize(DIALOG_FONT_PIXELS);
        font.setFamily(QString::fromLatin1(FONT_FAMILY));
        entry.first->setFont(font);
    }
}

// Depth-first: each widget is listed before its children, and About pages, button boxes and menus
// are skipped with everything beneath them. The size is the point size times scale, rounded to
// nearest; for example, 11 × 1.0 + 0.5 gives 11.
void ViewManager::correctFonts(QWidget* widget, double scaleFactor, SizedWidgets& list)
{
    list.append({widget, static_cast<int>(widget->font().pointSize() * scaleFactor + 0.5)});
    for (QObject* child : widget->children()) {
        auto* childWidget = qobject_cast<QWidget*>(child);
        if (!childWidget || qobject_cast<AboutProgrammWindowsWidget*>(childWidget) ||
            qobject_cast<QDialogButtonBox*>(childWidget) || qobject_cast<QMenu*>(childWidget))
            continue;
        correctFonts(childWidget, scaleFactor, list);
    }
}

// The window's close button acts as Back only while the server list is shown; elsewhere the click
// is ignored.
void ViewManager::onServerListBack()
{
    if (currentWidget() == serverSelectionWidget.get())
        controllerInjector->serverController().goBack();
}

// Ignored while the status page is disabled. The VPN mode picks disconnect or connect. Afterwards
// the IP information is refreshed and isConnected chooses the balloon text, so a disconnect that
// leaves the VPN connected is reported as failed.
void ViewManager::onTrayConnect()
{
    if (!statusWidget->isEnabled())
        return;
    // The waiting plate stays up for the whole action and is hidden only after the balloon is
    // shown.
    mainWindow->showWaitingPlate();
    StatusController& status = controllerInjector->statusController();
    QString text;
    if (vpnManager.connection().mode() == korvane::ConnectionChain::Connected) {
        status.disconnect();
        vpnManager.udpateIpInformation();
        text = vpnManager.isConnected() ? QObject::tr("warning.failed_to_disable_vpn_connection")
                                        : QObject::tr("warning.vpn_connection_is_disabled");
    } else {
        status.connect();
        vpnManager.udpateIpInformation();
        text = vpnManager.isConnected() ? QObject::tr("warning.vpn_connection_is_connected")
                                        : QObject::tr("warning.could_not_connect_to_vpn");
    }
    mainWindow->showBubbleMessage(text, QSystemTrayIcon::Information, BALLOON_MS);
    mainWindow->hideWaitingPlate();
}

// The language is switched before the texts are renewed, so reTranslateUI reads the new
// translations.
void ViewManager::onLanguageApply(QLocale::Language language)
{
    languageMaster.changeLanguage(language);
    reTranslateUI();
}

// A true result from the dialog ends the program through the application's quit.
void ViewManager::onNewVersionFound(const LastVersionGettingResult& latest)
{
    // The About page already asked the service; its record is offered as it is.
    if (newVersionDialog.checkUpdate(latest))
        QCoreApplication::quit();
}

// Acts only when the kill switch is turned off and it had disabled network devices. The box's Yes
// comes back as Ok from execMessageBox, so Ok here means yes; No or closing the box leaves the
// devices as they are.
void ViewManager::onKillSwitchStateChanged(int state)
{
    if (state != Qt::Unchecked || !vpnManager.killSwitcher().haveDisabledNetDevicesByKillSwitch())
        return;
    const QMessageBox::StandardButton answer =
        viewManagerUtils->warning(QString::fromLatin1(korvane::product::title),
                                  QObject::tr("body.do_we_need_enable_internet_interfaces"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer != QMessageBox::Ok)
        return;
    if (!vpnManager.killSwitcher().enableNetDevices())
        qCWarning(korvane::lcGui) << "The network cut by the kill switch could not be restored";
    // The page, the title and the tray show the real state again.
    statusWidget->fillUp();
}

// Reaching Connected clears the kill switch flag; other modes leave it as it is.
void ViewManager::onModeChanged()
{
    if (vpnManager.connection().mode() == korvane::ConnectionChain::Connected)
        vpnManager.setKillSwitchFlag(false);
}

// Any server change clears the kill switch flag and refreshes the country the window shows.
void ViewManager::onServerChanged()
{
    vpnManager.setKillSwitchFlag(false);
    mainWindow->setLastConnectedCountry(vpnManager.getLastConnectedCountryName());
}

// With the kill switch active, the window is brought up and a critical box is shown, with the
// second-time text if the switch fired last time. The flag is set after the box closes. Otherwise
// only a warning is shown. Both boxes block until dismissed.
void ViewManager::onConnectionProblems()
{
    if (vpnManager.isKillSwitch()) {
        show();
        viewManagerUtils->critical(killSwitchTitle,
                                   vpnManager.isKillSwitchWasLastTime() ? killSwitchBodySecondTime
                                                                        : killSwitchBody,
                                   QMessageBox::Ok, QMessageBox::NoButton);
        vpnManager.setKillSwitchFlag(true);
    } else {
        viewManagerUtils->warning(
            QString::fromLatin1(korvane::product::title),
            QObject::tr("warning.connection_problems_check_internet_connection"), QMessageBox::Ok,
            QMessageBox::NoButton);
    }
    qCWarning(korvane::lcGui) << "VPN connection problems!";
}
