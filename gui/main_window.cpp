/*
 * Runs the main window and its tray icon and keeps the window title, tray tooltip and tray picture
 * in step through setStateLook(), which each connection slot calls with its own state text,
 * picture and country choice. setContent() puts pages into the window and wires their waiting and
 * message signals to it. The adopted waiting plate follows the window's size through sizeChanged.
 * Closing the window and the tray's exit entry pass through exitFromProgramm(), which waits for
 * onPreloadFinished() and a confirmation; a session's commit-data request goes to the forced exit
 * directly.
 */
#include "main_window.h"
#include "message_box.h"

#include "abstract_content_page.h"
#include "log_categories.h"
#include "product.h"
#include "ui_main_window.h"
#include "utils/qt_tools.h"
#include "vpn_manager.h"
#include "waiting_plate.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QSessionManager>
#include <QTimer>

namespace {

const char STYLE_SHEET[] = "QWidget {background: #F1F4FB; border: transparent;} QLabel { "
                           "font-family: Montserrat;}QMenu::item:selected {background: #4997d0;}";
const char PICTURE_CONNECTED[] = ":/pictures/tray_icon/logo-connected.png";
const char PICTURE_DISCONNECTED[] = ":/pictures/tray_icon/logo-disconnected.png";
const char PICTURE_CONNECTING[] = ":/pictures/tray_icon/logo-connecting.png";

// The keys are only marked for translation here; each tray action keeps its key as data, so
// retranslateTrayMenu() can translate it again later.
const char KEY_CONNECT[] = QT_TRANSLATE_NOOP("MainWindow", "action.connect");
const char KEY_DISCONNECT[] = QT_TRANSLATE_NOOP("MainWindow", "action.disconnect");
const char KEY_SHOW[] = QT_TRANSLATE_NOOP("MainWindow", "action.show_attachment");
const char KEY_SETTINGS[] = QT_TRANSLATE_NOOP("MainWindow", "action.settings");
const char KEY_EXIT[] = QT_TRANSLATE_NOOP("MainWindow", "action.exit");

QString product()
{
    return QString::fromLatin1(korvane::product::title);
}

QString trayTooltip(const QString& state)
{
    return QStringLiteral("%1 - %2").arg(product(), state);
}

} // namespace

MainWindow::MainWindow(korvane::VpnManager& vpnManager, ForcedExitAction forcedExit,
                       QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint |
                              Qt::WindowMinimizeButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      ui(new Ui::MainWindow), vpnManager_(vpnManager), forcedExit_(std::move(forcedExit)),
      trayAvailable_(&QSystemTrayIcon::isSystemTrayAvailable)
{
    ui->setupUi(this);
    QFont montserrat = font();
    montserrat.setFamily(QStringLiteral("Montserrat"));
    setFont(montserrat);
    setWindowTitle(product());
    setStyleSheet(QString::fromLatin1(STYLE_SHEET));
    setWindowIcon(QIcon(QString::fromLatin1(PICTURE_CONNECTED)));

    // The direct connection starts the exit inside the commit-data request itself; without an
    // application object, as in some tests, there is no session to follow.
    if (qApp)
        connect(qApp, &QGuiApplication::commitDataRequest, this, &MainWindow::onCommitDataRequest,
                Qt::DirectConnection);

    trayIcon_ = new QSystemTrayIcon(QIcon(QString::fromLatin1(PICTURE_DISCONNECTED)), this);
    trayIcon_->setObjectName(QStringLiteral("trayIcon"));
    trayIcon_->setToolTip(trayTooltip(QObject::tr("title.disconnected")));
    buildTrayMenu();
    trayIcon_->setContextMenu(trayMenu_);
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &MainWindow::trayActivated);
    trayIcon_->show();
}

MainWindow::~MainWindow()
{
    trayIcon_->hide();
    setContent(nullptr);
}

void MainWindow::buildTrayMenu()
{
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("trayMenu"));
    // The connect entry's text is chosen just before the menu opens, from the connection's mode at
    // that moment.
    connect(trayMenu_, &QMenu::aboutToShow, this, &MainWindow::updateConnectActionForMode,
            Qt::DirectConnection);

    auto addEntry = [this](const char* key) {
        QAction* action = trayMenu_->addAction(tr(key));
        action->setData(QByteArray(key));
        return action;
    };
    connectAction_ = addEntry(KEY_CONNECT);
    connect(connectAction_, &QAction::triggered, this, &MainWindow::connectFromContextMenuClicked);
    connectSeparator_ = trayMenu_->addSeparator();
    connect(
        addEntry(KEY_SHOW), &QAction::triggered, this,
        [this] { setWindowState(Qt::WindowNoState); }, Qt::DirectConnection);
    connect(addEntry(KEY_SETTINGS), &QAction::triggered, this, &MainWindow::showSettingsClicked);
    trayMenu_->addSeparator();
    connect(
        addEntry(KEY_EXIT), &QAction::triggered, this, [this] { exitFromProgramm(); },
        Qt::DirectConnection);
}

void MainWindow::updateConnectActionForMode()
{
    // Only the Connected mode offers disconnecting; every other mode, connecting included, offers
    // connecting.
    const bool connected = vpnManager_.connection().mode() == korvane::ConnectionChain::Connected;
    connectAction_->setText(tr(connected ? KEY_DISCONNECT : KEY_CONNECT));
}

void MainWindow::retranslateTrayMenu()
{
    for (QAction* action : trayMenu_->actions()) {
        // Separators carry no key and submenus are skipped.
        if (action->isSeparator() || action->menu())
            continue;
        // The context must match the one given to QT_TRANSLATE_NOOP, or the lookup finds nothing.
        action->setText(
            QCoreApplication::translate("MainWindow", action->data().toByteArray().constData()));
    }
}

void MainWindow::setConnectActionVisibility(bool visible)
{
    if (!connectAction_)
        return;
    connectAction_->setVisible(visible);
    connectSeparator_->setVisible(visible);
}

void MainWindow::setConnectActionTitle(const QString& text)
{
    if (connectAction_)
        connectAction_->setText(text);
}

bool MainWindow::isExitFromProgramProcessing() const
{
    return exitInProgress_;
}

void MainWindow::setTrayAvailabilityCheck(std::function<bool()> check)
{
    trayAvailable_ = std::move(check);
}

void MainWindow::showBubbleMessage(const QString& text, QSystemTrayIcon::MessageIcon icon,
                                   int milliseconds)
{
    trayIcon_->showMessage(product(), text, icon, milliseconds);
}

void MainWindow::setContent(Gui::AbstractContentPage* page)
{
    // The pages belong to the view manager: taken off the stack, never deleted here.
    while (ui->stackedWidget->count() > 0)
        ui->stackedWidget->removeWidget(ui->stackedWidget->widget(0));
    paintWidgetToWhite(page);
    if (!page)
        return;
    ui->stackedWidget->addWidget(page);
    // Pages are reused, so a page set again must not gain a second copy of these connections.
    connect(page, &Gui::AbstractContentPage::aboutToStartWaiting, this,
            &MainWindow::showWaitingPlate, Qt::UniqueConnection);
    connect(page, &Gui::AbstractContentPage::aboutToStopWaiting, this,
            &MainWindow::hideWaitingPlate, Qt::UniqueConnection);
    connect(page, &Gui::AbstractContentPage::activeWindowChanged, this,
            &MainWindow::activeWindowChanged, Qt::UniqueConnection);
    connect(page, &Gui::AbstractContentPage::messageBoxShowed, this, &MainWindow::messageBoxShowed,
            Qt::UniqueConnection);
    emit topCenterColorChanged();
}

void MainWindow::setWaitingPlate(Gui::WaitingPlate* plate)
{
    waitingPlate_ = plate;
    // The window becomes the plate's parent, and the plate starts with the window's current
    // rectangle.
    plate->setParent(this);
    plate->setGeometry(rect());
    // The plate is the receiver context, so this resize connection ends when the plate is
    // destroyed.
    connect(
        this, &MainWindow::sizeChanged, plate, [plate](QSize size, QSize) { plate->resize(size); },
        Qt::DirectConnection);
    plate->hide();
}

void MainWindow::showWaitingPlate()
{
    if (waitingPlate_)
        waitingPlate_->beginWaiting();
    emit topCenterColorChanged();
}

void MainWindow::hideWaitingPlate()
{
    if (waitingPlate_)
        waitingPlate_->endWaiting();
    emit topCenterColorChanged();
}

void MainWindow::setStateLook(const QString& state, bool withCountry, const QString& trayPicture)
{
    trayIcon_->setToolTip(trayTooltip(state));
    trayIcon_->setIcon(QIcon(trayPicture));
    titleState_ = state;
    titleWithCountry_ = withCountry;
    showTitle();
}

void MainWindow::showTitle()
{
    // Example: with country "Spain" the title reads "<product> (Spain) - <state>", without a
    // country "<product> - <state>", and with no state just the product.
    if (titleState_.isEmpty())
        setWindowTitle(product());
    else if (titleWithCountry_)
        setWindowTitle(QStringLiteral("%1%2 - %3").arg(product(), getTitleCountry(), titleState_));
    else
        setWindowTitle(trayTooltip(titleState_));
}

void MainWindow::onConnected(QString country)
{
    lastConnectedCountry_ = country;
    setStateLook(QObject::tr("title.connected"), true, QString::fromLatin1(PICTURE_CONNECTED));
}

void MainWindow::onDisconnected()
{
    // A disconnected title still names the last country; only onSignedOut() forgets it.
    setStateLook(QObject::tr("title.disconnected"), true,
                 QString::fromLatin1(PICTURE_DISCONNECTED));
}

void MainWindow::onConnecting()
{
    setStateLook(QObject::tr("title.connecting"), false, QString::fromLatin1(PICTURE_CONNECTING));
}

void MainWindow::onKillSwitched()
{
    setStateLook(QObject::tr("title.using_killswitch"), true,
                 QString::fromLatin1(PICTURE_DISCONNECTED));
}

void MainWindow::onSignedOut()
{
    lastConnectedCountry_.clear();
    // Sets the tray look first; clearing the state afterwards leaves the title as the product
    // alone.
    setStateLook(QObject::tr("title.disconnected"), false,
                 QString::fromLatin1(PICTURE_DISCONNECTED));
    titleState_.clear();
    showTitle();
}

void MainWindow::onPreloadFinished()
{
    qCDebug(korvane::lcGui) << "onPreloadFinished";
    preloadFinished_ = true;
}

void MainWindow::setLastConnectedCountry(QString country)
{
    lastConnectedCountry_ = country;
    showTitle();
}

QString MainWindow::getTitleCountry() const
{
    if (lastConnectedCountry_.isEmpty())
        return QString();
    return QStringLiteral(" (%1)").arg(lastConnectedCountry_);
}

void MainWindow::paintWidgetToWhite(QWidget* widget)
{
    QtTools::paintWidget(widget, Qt::white);
}

void MainWindow::trayActivated(QSystemTrayIcon::ActivationReason reason)
{
    // Only a single click and a double click restore the window; a context click opens the tray
    // menu instead.
    if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger)
        return;
    setWindowState(Qt::WindowNoState);
    activateWindow();
}

void MainWindow::changeEvent(QEvent* event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    // The state is a set of flags, so combinations such as minimised together with maximised match
    // no case and are ignored.
    switch (static_cast<int>(windowState())) {
    case Qt::WindowMinimized:
        hideFromTaskbar();
        break;
    case Qt::WindowNoState:
    case Qt::WindowActive:
        showInTaskbar();
        show();
        break;
    case Qt::WindowMaximized:
        // Maximising is undone, which keeps the window at its fixed size.
        setWindowState(Qt::WindowNoState);
        break;
    default:
        break;
    }
}

// Without a tray the window could not be brought back, so it stays minimised on the taskbar.
void MainWindow::hideFromTaskbar()
{
    // An empty check counts as having no tray.
    if (!trayAvailable_ || !trayAvailable_())
        return;
    hiddenInTray_ = true;
    // Hiding while the state change is still being delivered confuses some window managers.
    QTimer::singleShot(0, this, [this] {
        // A restore that comes before this runs clears the flag, and the deferred hide is dropped.
        if (hiddenInTray_)
            hide();
    });
}

void MainWindow::showInTaskbar()
{
    hiddenInTray_ = false;
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // The waiting plate follows this signal to keep the window's size.
    emit sizeChanged(event->size(), event->oldSize());
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // The close is refused, and the exit flow decides whether the program ends.
    event->ignore();
    exitFromProgramm();
}

void MainWindow::exitFromProgramm()
{
    // Before preload ends, or while a confirmation box is already open in its nested loop, a
    // second exit request does nothing.
    if (!preloadFinished_ || exitInProgress_)
        return;
    exitInProgress_ = true;
    // A confirmed exit leaves the flag set, so isExitFromProgramProcessing() stays true; a cancel
    // clears it.
    if (confirmExit())
        forceExitFromProgramm();
    else
        exitInProgress_ = false;
}

bool MainWindow::confirmExit()
{
    qCDebug(korvane::lcGui) << "Confirm Exit";
    korvane::MessageBox::Request request;
    request.title = QObject::tr("title.exit_confirmation");
    // Both texts take the product name as their argument, and the wording differs while the VPN is
    // connected.
    request.text = (vpnManager_.isConnected() ? QObject::tr("warning.vpn_is_connected_confirm_exit")
                                              : QObject::tr("warning.confirm_exit"))
                       .arg(product());
    request.buttons = {korvane::MessageBox::Button::ok(),
                       {QObject::tr("action.cancel"), QMessageBox::RejectRole}};
    // Index 0 is OK; Cancel, Escape and a box ended by closeAll() (-1) all count as no.
    return korvane::MessageBox::ask(request) == 0;
}

void MainWindow::forceExitFromProgramm()
{
    qCDebug(korvane::lcGui) << "Main window: exit programm!";
    // No exit is given when the action is empty.
    if (forcedExit_)
        forcedExit_();
}

// The session is ending: the log-off goes ahead, and the program leaves by its one quit road.
void MainWindow::onCommitDataRequest(QSessionManager&)
{
    // Skips both the preload check and the confirmation.
    qCDebug(korvane::lcGui) << "Exit programm on commit data";
    forceExitFromProgramm();
}
