// The main window and its tray on the offscreen platform: state looks, the tray menu, minimising
// into the tray, the exit roads and the waiting plate over a page.

#include "abstract_content_page.h"
#include "main_window.h"
#include "server_api.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/gui_test_main.h"
#include "support/gui/modal_box_answerer.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"
#include "waiting_plate.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <memory>

using korvane::test::ModalBoxAnswerer;
using korvane::test::TemporaryUserDirs;

namespace {

// The exit confirmation in English. It is checked on both exit roads and as the English row of the
// language test.
const QString EXIT_TITLE = QStringLiteral("Confirmation");
const QString EXIT_TEXT = QStringLiteral("Do you really want to quit KORVANE?");

// QIcon has no equality of content, so icons are compared as 32×32 images. Converting to ARGB32
// makes the pixel comparison independent of the source format.
QImage iconImage(const QIcon& icon)
{
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

/// A page with something on it, as the real pages will have.
class SamplePage : public Gui::AbstractContentPage
{
public:
    // A title and a button stand in for real content, so the waiting plate is drawn over something
    // in the screenshot.
    SamplePage()
    {
        setObjectName(QStringLiteral("samplePage"));
        auto* layout = new QVBoxLayout(this);
        auto* title = new QLabel(QStringLiteral("Germany - de-1"), this);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        layout->addWidget(new QPushButton(QStringLiteral("Connect"), this));
    }
};

} // namespace

// Before each test the user directories are emptied and a new API, facade and shown window are
// made, so no state from a test reaches the next.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stateSlotsSetTitleTooltipAndPicture_data();
    void stateSlotsSetTitleTooltipAndPicture();
    void trayMenuCarriesItsKeys();
    void connectEntryAndSeparatorHideTogether();
    void minimiseAndRestore_data();
    void minimiseAndRestore();
    void maximiseReturnsToNormal();
    void exitRoads_data();
    void exitRoads();
    void secondExitWhileAskingIsIgnored();
    void productTitleReadsTheSameInEveryLanguage_data();
    void productTitleReadsTheSameInEveryLanguage();
    void waitingPlateNestsAndFollowsTheSize();

private:
    TemporaryUserDirs dirs;
    std::unique_ptr<korvane::ServerApi> api;
    std::unique_ptr<korvane::VpnManager> facade;
    std::unique_ptr<MainWindow> window;
    // Counts calls of the callback given to MainWindow. The exit tests read it to see whether an
    // exit actually went ahead.
    int forcedExits = 0;
};

void TestMainWindow::initTestCase()
{
    QVERIFY(dirs.isValid());
}

void TestMainWindow::init()
{
    dirs.clear();
    api = std::make_unique<korvane::ServerApi>();
    facade = std::make_unique<korvane::VpnManager>(*api);
    forcedExits = 0;
    // The callback only counts, so a confirmed exit never ends the test process.
    window = std::make_unique<MainWindow>(*facade, [this] { ++forcedExits; });
    window->show();
    // The window must be exposed before the slots and window states are exercised.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
}

void TestMainWindow::cleanup()
{
    // Teardown runs in reverse order of construction: the window holds a reference to the facade,
    // and the facade one to the API.
    window.reset();
    facade.reset();
    api.reset();
}

void TestMainWindow::stateSlotsSetTitleTooltipAndPicture_data()
{
    // Each step is a slot name, optionally followed by ":argument".
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("tooltip");
    QTest::addColumn<QString>("picture");

    const QString connected = QStringLiteral(":/pictures/tray_icon/logo-connected.png");
    const QString disconnected = QStringLiteral(":/pictures/tray_icon/logo-disconnected.png");
    const QString connecting = QStringLiteral(":/pictures/tray_icon/logo-connecting.png");
    // The tooltip never carries a country. The title shows the country from the last connect or
    // from setLastConnectedCountry, until connecting or signing out drops it.
    QTest::newRow("at start") << QStringList{} << "KORVANE"
                              << "KORVANE - Disconnected" << disconnected;
    QTest::newRow("connected") << QStringList{"connected:Germany"}
                               << "KORVANE (Germany) - Connected"
                               << "KORVANE - Connected" << connected;
    QTest::newRow("disconnected keeps the country")
        << QStringList{"connected:Germany", "disconnected"} << "KORVANE (Germany) - Disconnected"
        << "KORVANE - Disconnected" << disconnected;
    QTest::newRow("disconnected, never connected")
        << QStringList{"disconnected"} << "KORVANE - Disconnected"
        << "KORVANE - Disconnected" << disconnected;
    // Connecting shows no country, even right after a connection to Japan.
    QTest::newRow("connecting has no country")
        << QStringList{"connected:Japan", "connecting"} << "KORVANE - Connecting..."
        << "KORVANE - Connecting..." << connecting;
    QTest::newRow("country stored, then disconnected")
        << QStringList{"country:Netherlands", "disconnected"}
        << "KORVANE (Netherlands) - Disconnected"
        << "KORVANE - Disconnected" << disconnected;
    QTest::newRow("a server chosen shows its country at once")
        << QStringList{"connected:Germany", "disconnected", "country:Japan"}
        << "KORVANE (Japan) - Disconnected"
        << "KORVANE - Disconnected" << disconnected;
    // A kill switch cut shows the disconnected picture, not the connected one.
    QTest::newRow("the kill switch's cut is never connected")
        << QStringList{"connected:Germany", "killswitched"}
        << "KORVANE (Germany) - Using Killswitch"
        << "KORVANE - Using Killswitch" << disconnected;
    // Signing out after disconnecting leaves the product name alone. Signing out first and then
    // disconnecting gives the plain "Disconnected" title, so the country is forgotten either way.
    QTest::newRow("signed out: the product alone")
        << QStringList{"connected:Germany", "disconnected", "signedOut"} << "KORVANE"
        << "KORVANE - Disconnected" << disconnected;
    QTest::newRow("signed out forgets the country")
        << QStringList{"connected:Germany", "signedOut", "disconnected"} << "KORVANE - Disconnected"
        << "KORVANE - Disconnected" << disconnected;
}

void TestMainWindow::stateSlotsSetTitleTooltipAndPicture()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, title);
    QFETCH(QString, tooltip);
    QFETCH(QString, picture);

    for (const QString& step : steps) {
        // section(':', 1) gives the text after the first colon: "Germany" for "connected:Germany",
        // and empty for steps without an argument.
        const QString argument = step.section(QLatin1Char(':'), 1);
        // Steps with an argument are matched by prefix and the others exactly. An unknown step is
        // skipped silently.
        if (step.startsWith(QLatin1String("connected")))
            window->onConnected(argument);
        else if (step == QLatin1String("disconnected"))
            window->onDisconnected();
        else if (step == QLatin1String("connecting"))
            window->onConnecting();
        else if (step == QLatin1String("killswitched"))
            window->onKillSwitched();
        else if (step == QLatin1String("signedOut"))
            window->onSignedOut();
        else if (step.startsWith(QLatin1String("country")))
            window->setLastConnectedCountry(argument);
    }
    auto* tray = window->findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
    QVERIFY(tray);
    QCOMPARE(window->windowTitle(), title);
    QCOMPARE(tray->toolTip(), tooltip);
    QCOMPARE(iconImage(tray->icon()), iconImage(QIcon(picture)));
}

void TestMainWindow::trayMenuCarriesItsKeys()
{
    auto* menu = window->findChild<QMenu*>(QStringLiteral("trayMenu"));
    QVERIFY(menu);
    QStringList keys;
    QStringList texts;
    for (QAction* action : menu->actions()) {
        // Actions are identified by their data key, and separators by "-", so the key list does
        // not depend on translated text.
        keys << (action->isSeparator() ? QStringLiteral("-") : action->data().toString());
        texts << action->text();
    }
    QCOMPARE(keys, (QStringList{"action.connect", "-", "action.show_attachment", "action.settings",
                                "-", "action.exit"}));
    // Separators have empty text, so they appear as "" in the text list.
    QCOMPARE(texts, (QStringList{"Connect", "", "Show application", "Settings", "", "Exit"}));

    // The entry follows the connection each time the menu opens; a language change resets it.
    window->setConnectActionTitle(QStringLiteral("something else"));
    // aboutToShow is emitted directly in place of opening the menu. The fresh facade is
    // disconnected, so both the refresh and the language change end at "Connect".
    emit menu->aboutToShow();
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Connect"));
    window->setConnectActionTitle(QStringLiteral("Disconnect"));
    window->retranslateTrayMenu();
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Connect"));

    QSignalSpy connectClicks(window.get(), &MainWindow::connectFromContextMenuClicked);
    QSignalSpy settingsClicks(window.get(), &MainWindow::showSettingsClicked);
    // Index 0 is the connect entry and index 3 the settings entry, per the key list above.
    menu->actions().at(0)->trigger();
    menu->actions().at(3)->trigger();
    QCOMPARE(connectClicks.count(), 1);
    QCOMPARE(settingsClicks.count(), 1);
}

void TestMainWindow::connectEntryAndSeparatorHideTogether()
{
    auto* menu = window->findChild<QMenu*>(QStringLiteral("trayMenu"));
    QVERIFY(menu);
    // The list is copied once, so indices 0 to 4 stay fixed: connect, separator, show application,
    // settings, separator.
    const QList<QAction*> actions = menu->actions();
    window->setConnectActionVisibility(false);
    QVERIFY(!actions.at(0)->isVisible());
    QVERIFY(!actions.at(1)->isVisible());
    QVERIFY(actions.at(2)->isVisible());
    // Only the first separator goes with the connect entry; the one before Exit stays visible.
    QVERIFY(actions.at(4)->isVisible());
    window->setConnectActionVisibility(true);
    QVERIFY(actions.at(0)->isVisible());
    QVERIFY(actions.at(1)->isVisible());
}

void TestMainWindow::minimiseAndRestore_data()
{
    QTest::addColumn<bool>("trayAvailable");
    QTest::addColumn<QString>("restoreBy");

    // The context click is missing here on purpose; it is checked separately below as the one
    // activation that restores nothing.
    QTest::newRow("tray, click") << true << "trigger";
    QTest::newRow("tray, double click") << true << "double click";
    QTest::newRow("tray, show application") << true << "show entry";
    QTest::newRow("no tray, click") << false << "trigger";
    QTest::newRow("no tray, show application") << false << "show entry";
}

void TestMainWindow::minimiseAndRestore()
{
    QFETCH(bool, trayAvailable);
    QFETCH(QString, restoreBy);

    // Tray availability is injected, so both cases run whatever tray the offscreen platform
    // reports.
    window->setTrayAvailabilityCheck([trayAvailable] { return trayAvailable; });
    window->setWindowState(Qt::WindowMinimized);
    // The state change is handled through events, so they are processed before the window is
    // inspected.
    QCoreApplication::processEvents();
    // Into the tray only when there is one to come back from; else it stays on the taskbar.
    QCOMPARE(window->isVisible(), !trayAvailable);
    QVERIFY(window->isMinimized());

    auto* tray = window->findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
    auto* menu = window->findChild<QMenu*>(QStringLiteral("trayMenu"));
    if (restoreBy == QLatin1String("trigger"))
        emit tray->activated(QSystemTrayIcon::Trigger);
    else if (restoreBy == QLatin1String("double click"))
        emit tray->activated(QSystemTrayIcon::DoubleClick);
    else
        menu->actions().at(2)->trigger();
    QCoreApplication::processEvents();
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());

    // The context-menu click does not restore anything.
    window->setWindowState(Qt::WindowMinimized);
    QCoreApplication::processEvents();
    emit tray->activated(QSystemTrayIcon::Context);
    QCoreApplication::processEvents();
    QVERIFY(window->isMinimized());
}

void TestMainWindow::maximiseReturnsToNormal()
{
    window->setWindowState(Qt::WindowMaximized);
    QCoreApplication::processEvents();
    // WindowActive is masked out because activation depends on the platform. What matters is that
    // a maximise request ends with no state flag at all.
    QCOMPARE(window->windowState() & ~Qt::WindowActive, Qt::WindowNoState);
    QVERIFY(window->isVisible());
}

void TestMainWindow::exitRoads_data()
{
    QTest::addColumn<bool>("startUpFinished");
    QTest::addColumn<QString>("road");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("boxes");
    QTest::addColumn<int>("exits");

    // Before onPreloadFinished, both exit roads are ignored without any question. Afterwards every
    // road asks once, and only OK leads to the exit callback.
    QTest::newRow("close box during start-up") << false << "close" << QString() << 0 << 0;
    QTest::newRow("tray exit during start-up") << false << "tray" << QString() << 0 << 0;
    QTest::newRow("close box, confirmed") << true << "close"
                                          << "OK" << 1 << 1;
    QTest::newRow("close box, cancelled") << true << "close"
                                          << "Cancel" << 1 << 0;
    QTest::newRow("close box, escape") << true << "close" << ModalBoxAnswerer::ESCAPE << 1 << 0;
    QTest::newRow("tray exit, confirmed") << true << "tray"
                                          << "OK" << 1 << 1;
    QTest::newRow("tray exit, cancelled") << true << "tray"
                                          << "Cancel" << 1 << 0;
}

void TestMainWindow::exitRoads()
{
    QFETCH(bool, startUpFinished);
    QFETCH(QString, road);
    QFETCH(QString, answer);
    QFETCH(int, boxes);
    QFETCH(int, exits);

    if (startUpFinished)
        window->onPreloadFinished();
    // Start-up rows arm no answer, because no box is expected there.
    ModalBoxAnswerer answerer;
    if (!answer.isEmpty())
        answerer.answer(answer);
    auto* menu = window->findChild<QMenu*>(QStringLiteral("trayMenu"));
    if (road == QLatin1String("close"))
        window->close();
    else
        menu->actions().last()->trigger();

    QCOMPARE(answerer.boxes().size(), boxes);
    QCOMPARE(answerer.unexpectedBoxes(), 0);
    if (boxes > 0) {
        QCOMPARE(answerer.boxes().first().title, EXIT_TITLE);
        QCOMPARE(answerer.boxes().first().text, EXIT_TEXT);
    }
    QCOMPARE(forcedExits, exits);
    // The window reports an exit in progress only once one has been confirmed.
    QCOMPARE(window->isExitFromProgramProcessing(), exits > 0);
    // The window never closes by itself; a refused exit asks again next time.
    QVERIFY(window->isVisible());
    // After a refusal, an OK on the next close must exit. This shows a refusal does not stick.
    if (boxes > 0 && exits == 0) {
        answerer.answer(QStringLiteral("OK"));
        window->close();
        QCOMPARE(forcedExits, 1);
    }
}

void TestMainWindow::secondExitWhileAskingIsIgnored()
{
    window->onPreloadFinished();
    // Slow to answer, so the second close request arrives while the first question is open.
    ModalBoxAnswerer answerer(200);
    answerer.answer(QStringLiteral("Cancel"));
    bool secondCloseRan = false;
    QTimer::singleShot(50, window.get(), [&] {
        window->close();
        secondCloseRan = true;
    });
    window->close();

    // Being set by now means the second close ran inside the first close's box. With only one box
    // recorded, it asked nothing and did nothing.
    QVERIFY(secondCloseRan);
    QCOMPARE(answerer.boxes().size(), 1);
    QCOMPARE(answerer.unexpectedBoxes(), 0);
    QCOMPARE(forcedExits, 0);
    QVERIFY(!window->isExitFromProgramProcessing());
}

void TestMainWindow::productTitleReadsTheSameInEveryLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("question");
    // The question is translated, but the product name in it stays "KORVANE".
    QTest::newRow("eng") << "eng" << EXIT_TEXT;
    QTest::newRow("ger") << "ger" << QStringLiteral("Möchten Sie KORVANE wirklich beenden?");
    QTest::newRow("fra") << "fra" << QStringLiteral("Voulez-vous vraiment quitter KORVANE ?");
}

void TestMainWindow::productTitleReadsTheSameInEveryLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, question);
    const korvane::test::ScopedLanguage translation(language);
    // Without a loaded translation, every row would pass on the English text alone.
    QVERIFY(translation.isLoaded());
    // A window made in the language, as after a restart in it.
    window = std::make_unique<MainWindow>(*facade, [this] { ++forcedExits; });
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // The product title is not translated.
    QCOMPARE(window->windowTitle(), QStringLiteral("KORVANE"));

    window->onPreloadFinished();
    ModalBoxAnswerer answerer;
    // Escape dismisses the box without exiting; only the box's text is checked here.
    answerer.answer(ModalBoxAnswerer::ESCAPE);
    window->close();
    QCOMPARE(answerer.boxes().size(), 1);
    QCOMPARE(answerer.boxes().first().text, question);
}

void TestMainWindow::waitingPlateNestsAndFollowsTheSize()
{
    SamplePage page;
    // The page becomes the stack's only widget. The plate is reparented to the window itself, not
    // the stack, and starts hidden.
    window->setContent(&page);
    auto* plate = new Gui::WaitingPlate;
    window->setWaitingPlate(plate);
    QCOMPARE(plate->parentWidget(), window.get());
    QVERIFY(!plate->isVisible());
    auto* stack = window->findChild<QStackedWidget*>(QStringLiteral("stackedWidget"));
    QCOMPARE(stack->count(), 1);
    QCOMPARE(stack->currentWidget(), &page);

    window->resize(400, 520);
    QCoreApplication::processEvents();
    // Once the resize events are processed, the plate covers the whole window.
    QCOMPARE(plate->size(), QSize(400, 520));

    // Waits nest: two starts need two stops before the plate hides.
    page.startWaiting();
    page.startWaiting();
    QVERIFY(plate->isVisible());
    page.stopWaiting();
    QVERIFY2(plate->isVisible(), "an inner wait ended; the outer one still runs");

    QVERIFY(!korvane::test::saveScreenshot(window.get(), QStringLiteral("main_window_waiting"))
                 .isEmpty());

    page.stopWaiting();
    QVERIFY(!plate->isVisible());
    // A stop with no wait running is ignored, not counted below zero, so the next start still
    // shows the plate.
    page.stopWaiting();
    QVERIFY(!plate->isVisible());
    page.startWaiting();
    QVERIFY2(plate->isVisible(), "an unmatched stop must not swallow the next wait");
    page.stopWaiting();

    // Removing the content empties the stack but leaves the page alive and still parented. The
    // page is a local here, so its own destructor detaches it at the end of the test.
    window->setContent(nullptr);
    QCOMPARE(stack->count(), 0);
    QCOMPARE(page.parentWidget() != nullptr, true);
}

KORVANE_GUI_TEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
