// The view manager over the real core, the stand-in service and the real pages: fonts, window
// sizes per page, the settings dialog's return, the reactions to a connection problem and a
// language switch.

#include "about_programm_windows_widget.h"
#include "connection_chain.h"
#include "language_master.h"
#include "main_window.h"
#include "program.h"
#include "settings_dialog.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/gui_test_main.h"
#include "support/gui/modal_box_answerer.h"
#include "support/gui/whole_program.h"
#include "utils/i_view_manager_utils.h"
#include "view_manager.h"
#include "vpn_server_selector.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>

using korvane::test::anyWidget;
using korvane::test::DesktopFixture;
using korvane::test::ModalBoxAnswerer;

class TestViewManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fontsFollowTheTable();
    void windowSizePerPage();
    void settingsDialogGivesTheCurrentPageBack();
    void connectionProblems_data();
    void connectionProblems();
    void languageSwitchRetranslatesPagesAndTray();

private:
    DesktopFixture f;
    std::unique_ptr<korvane::Program> program;
    // Points into the program and is cleared in cleanup before the program is destroyed.
    ViewManager* viewManager = nullptr;
};

void TestViewManager::initTestCase()
{
    // A hung reply fails within seconds.
    f.serviceTimeoutMs = 3000;
    QVERIFY2(f.start(), qPrintable(f.service.errorString()));
}

void TestViewManager::init()
{
    // Each case gets a fresh state and a new Program, so pages and settings do not carry over.
    QVERIFY(f.renewWithoutCore());
    program = std::make_unique<korvane::Program>();
    // The program's requests use the same timeout as the service, so a hung reply fails within
    // that time.
    program->api().setTimeout(f.serviceTimeoutMs);
    viewManager = &program->views();
}

void TestViewManager::cleanup()
{
    viewManager = nullptr;
    // The program is destroyed before the fixture is released.
    program.reset();
    f.release();
}

void TestViewManager::fontsFollowTheTable()
{
    // The login form gives its page 14 points: the table makes that 10.5, cut to 10.
    auto* login = anyWidget<QWidget>("LoginWidget");
    QVERIFY(login);
    QCOMPARE(login->font().pointSize(), 10);
    QCOMPARE(login->font().family(), QStringLiteral("Montserrat"));

    // Everything in the settings dialog gets 13 pixels, but the About page keeps its form's font.
    auto* dialog = anyWidget<SettingsDialog>("SettingsDialog");
    QVERIFY(dialog);
    QCOMPARE(dialog->font().pixelSize(), 13);
    auto* version = dialog->findChild<QLabel*>(QStringLiteral("versionLabel_"));
    QVERIFY(version);
    // A fresh form that was never passed through the view manager, which gives the font the form
    // itself sets.
    AboutProgrammWindowsWidget untouched;
    auto* formVersion = untouched.findChild<QLabel*>(QStringLiteral("versionLabel_"));
    QCOMPARE(version->font().pointSize(), formVersion->font().pointSize());
}

void TestViewManager::windowSizePerPage()
{
    QVERIFY(DesktopFixture::signIn(program->vpn()));
    viewManager->goToLogin();
    // Login and status pages need at least 550 pixels of height; server selection sets no minimum
    // height.
    QCOMPARE(viewManager->window()->minimumSize(), QSize(360, 550));
    viewManager->goToServerSelection();
    QCOMPARE(viewManager->window()->minimumSize(), QSize(360, 0));
    viewManager->goToStatus(false);
    QCOMPARE(viewManager->window()->minimumSize(), QSize(360, 550));
}

void TestViewManager::settingsDialogGivesTheCurrentPageBack()
{
    viewManager->goToLogin();
    QWidget* login = viewManager->utils()->parentForMessages();
    QVERIFY(login);
    auto* dialog = anyWidget<SettingsDialog>("SettingsDialog");
    QWidget* currentWhileOpen = nullptr;
    QTimer poll;
    // goToSettings runs the dialog and returns only when it closes, so the checks happen from this
    // timer, inside that run.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (!dialog->isVisible())
            return;
        poll.stop();
        currentWhileOpen = viewManager->utils()->parentForMessages();
        // A second request while it is open changes nothing.
        viewManager->goToSettings();
        dialog->reject();
    });
    poll.start(10);
    viewManager->goToSettings();
    // While the dialog is open, messages go to the dialog; after it closes, they go to the login
    // page again.
    QCOMPARE(currentWhileOpen, static_cast<QWidget*>(dialog));
    QCOMPARE(viewManager->utils()->parentForMessages(), login);
}

void TestViewManager::connectionProblems_data()
{
    QTest::addColumn<bool>("killSwitch");
    QTest::addColumn<bool>("serverChangedBetween");
    QTest::addColumn<QStringList>("texts");

    const QString failed = QStringLiteral("Connection failed. Check internet connection.");
    const QString triggered = QStringLiteral("Killswitch is triggered.");
    const QString again = QStringLiteral("The Killswitch was triggered again.");
    // Without the kill switch both problems show the same text. With it, the second one says
    // "again" unless the server changed between the two.
    QTest::newRow("no kill switch") << false << false << QStringList{failed, failed};
    QTest::newRow("kill switch twice") << true << false << QStringList{triggered, again};
    QTest::newRow("kill switch, server changed between")
        << true << true << QStringList{triggered, triggered};
}

void TestViewManager::connectionProblems()
{
    QFETCH(bool, killSwitch);
    QFETCH(bool, serverChangedBetween);
    QFETCH(QStringList, texts);

    korvane::VpnManager& core = program->vpn();
    core.settings().setKillSwitch(killSwitch);
    ModalBoxAnswerer boxes;
    // Two answers are queued, one for each expected box.
    boxes.answer(QStringLiteral("OK"));
    boxes.answer(QStringLiteral("OK"));
    // The signals are emitted directly, with no network, so the view manager's reaction is all
    // that is tested.
    emit core.connection().protocolsExpired();
    if (serverChangedBetween)
        emit core.vpnServers().serverWasChanged();
    emit core.connection().protocolsExpired();

    QCOMPARE(boxes.boxes().size(), 2);
    for (int i = 0; i < texts.size(); ++i)
        QCOMPARE(boxes.boxes().at(i).text, texts.at(i));
    // No third box appeared beyond the two that were answered.
    QCOMPARE(boxes.unexpectedBoxes(), 0);
}

void TestViewManager::languageSwitchRetranslatesPagesAndTray()
{
    auto* dialog = anyWidget<SettingsDialog>("SettingsDialog");
    emit dialog->onLanguageApplySignal(QLocale::German);
    // Lets the retranslation triggered by the signal run before the texts are read.
    QCoreApplication::processEvents();

    QStringList trayTexts;
    for (QMenu* menu : viewManager->window()->findChildren<QMenu*>()) {
        for (QAction* action : menu->actions())
            trayTexts << action->text();
    }
    // The tray's menu actions are looked for among the window's menus; on failure, the message
    // lists all their texts.
    QVERIFY2(trayTexts.contains(QStringLiteral("Beenden")), qPrintable(trayTexts.join(',')));
    auto* enter = anyWidget<QPushButton>("pushButtonEnter");
    QVERIFY(enter);
    QCOMPARE(enter->text(), QStringLiteral("Anmelden"));
    // Switches back to English so that later cases see English texts.
    program->languages().changeLanguage(QLocale::English);
}

KORVANE_GUI_TEST_MAIN(TestViewManager)
#include "test_view_manager.moc"
