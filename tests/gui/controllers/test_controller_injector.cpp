// The start-up roads of the controller injector and its reaction to a forced logout, over the
// real core, the stand-in service and a recording view manager with a real main window.

#include "controllers/controller_injector.h"
#include "logout_broadcaster.h"
#include "main_window.h"
#include "settings.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/gui_test_main.h"
#include "support/gui/modal_box_answerer.h"
#include "waiting_plate.h"

using korvane::test::DesktopFixture;
using korvane::test::ModalBoxAnswerer;

namespace {

// The exact view-manager call sequence when start-up ends on the login page; rows compare it in
// full, so both order and count matter. The declined-update row, for example, expects
// "checkUpdateDlg" followed by these five calls.
const QStringList TO_LOGIN{"goToSplashScreen", "show", "goToLogin", "show", "setPreloadFinished"};
// The same sequence, ending on the status page instead. The recording view manager writes the call
// together with its argument as "goToStatus(true)", and every stored-token row that goes on
// expects it.
const QStringList TO_STATUS{"goToSplashScreen", "show", "goToStatus(true)", "show",
                            "setPreloadFinished"};

// Tells whether a connect reached the network by scanning the service's logged requests for one
// whose "listener" field is "http". It returns at the first match, and an empty log gives false.
bool probedTheNetwork(const QVector<QJsonObject>& requests)
{
    for (const QJsonObject& request : requests) {
        if (request.value(QStringLiteral("listener")).toString() == QLatin1String("http"))
            return true;
    }
    return false;
}

} // namespace

// One DesktopFixture is started once in initTestCase, renewed before each test and released after
// it, so each test starts with a fresh core, empty recordings and normal service replies.
class TestControllerInjector : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startUpRoads_data();
    void startUpRoads();
    void forcedLogoutForgetsTheToken();

private:
    DesktopFixture f;
};

void TestControllerInjector::initTestCase()
{
    // A hung reply fails within seconds.
    f.serviceTimeoutMs = 3000;
    QVERIFY2(f.start(), qPrintable(f.service.errorString()));
}

void TestControllerInjector::init()
{
    QVERIFY(f.renew());
}

void TestControllerInjector::cleanup()
{
    f.release();
}

void TestControllerInjector::startUpRoads_data()
{
    // There are five inputs (elevated, updateAccepted, storedToken, firstRun, autoConnect) and
    // three expectations: whether startProgramm returns true, the recorded view calls and whether
    // a connect reaches the network.
    QTest::addColumn<bool>("elevated");
    QTest::addColumn<bool>("updateAccepted");
    QTest::addColumn<bool>("storedToken");
    QTest::addColumn<bool>("firstRun");
    QTest::addColumn<bool>("autoConnect");
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("connects");

    QTest::newRow("not elevated: no update check")
        << false << true << false << false << false << true << TO_LOGIN << false;
    // When the program is elevated and the update is accepted, start-up stops after the update
    // dialog. No page is shown and startProgramm returns false, even though a token and automatic
    // connection are set.
    QTest::newRow("elevated, update accepted")
        << true << true << true << false << true << false << QStringList{"checkUpdateDlg"} << false;
    QTest::newRow("elevated, update declined, no token")
        << true << false << false << false << true << true
        << (QStringList{"checkUpdateDlg"} + TO_LOGIN) << false;
    QTest::newRow("token, automatic connection")
        << false << false << true << false << true << true << TO_STATUS << true;
    QTest::newRow("token, no automatic connection")
        << false << false << true << false << false << true << TO_STATUS << false;
    // A first run holds back the automatic connection even with a token and autoConnect set. The
    // row expects the status page but no network probe.
    QTest::newRow("first run: no automatic connection")
        << false << false << true << true << true << true << TO_STATUS << false;
}

void TestControllerInjector::startUpRoads()
{
    QFETCH(bool, elevated);
    QFETCH(bool, updateAccepted);
    QFETCH(bool, storedToken);
    QFETCH(bool, firstRun);
    QFETCH(bool, autoConnect);
    QFETCH(bool, goesOn);
    QFETCH(QStringList, calls);
    QFETCH(bool, connects);

    // A stored token comes from a real sign-in followed by restart, so the new core finds the
    // token in the settings store as it would at a next start.
    if (storedToken) {
        QVERIFY(f.signIn());
        f.restart();
    }
    korvane::ISettings& settings = f.facade->settings();
    settings.setIsFirstRun(firstRun);
    settings.setAutoConnection(autoConnect);
    // Stores protocol set 3 so the last check can tell whether start-up rewrote it. Rows that go
    // on expect 31 afterwards; rows that stop expect 3.
    settings.setProtocolTypes(QFlags<ProtocolType>(3));
    f.viewManager.updateAccepted = updateAccepted;

    MainWindow window(*f.facade, [] {});
    // The plate is attached and the window shown before the injector runs, so the box callback can
    // observe whether the plate covered the window while the box was open.
    auto* plate = new Gui::WaitingPlate;
    window.setWaitingPlate(plate);
    window.show();
    f.viewManager.setWindow(&window);
    f.service.skipLoggedRequests();

    // A connect that gets under way fails (no protocol may run here) and says so in a box; the
    // waiting plate covers the window meanwhile.
    ModalBoxAnswerer answerer;
    bool plateShownAtBox = false;
    // Runs for every box shown; the flag latches true once the plate was visible at any box.
    answerer.onBox([&] { plateShownAtBox = plateShownAtBox || plate->isVisible(); });
    // Only the connecting rows expect a box, so only they arm an "OK" answer; the unexpectedBoxes
    // check below counts any other box.
    if (connects)
        answerer.answer(QStringLiteral("OK"));
    ControllerInjector injector(*f.facade, f.viewManager);
    const bool wentOn = injector.startProgramm(elevated);
    if (!wentOn) {
        // The quit asked for before any event loop ran leaves the thread quitting, which would end
        // every local loop of the later tests at once; a run of the application's loop clears it.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        QCOMPARE(QCoreApplication::exec(), 0);
    }
    QCOMPARE(wentOn, goesOn);

    QCOMPARE(f.viewManager.calls, calls);
    // Only rows whose connect got under way touch the network, and each of them shows exactly one
    // box.
    QCOMPARE(probedTheNetwork(f.service.requests()), connects);
    QCOMPARE(answerer.boxes().size(), connects ? 1 : 0);
    QCOMPARE(answerer.unexpectedBoxes(), 0);
    QCOMPARE(plateShownAtBox, connects);
    // Once the failed connect is over, the plate must be hidden again.
    QVERIFY(!plate->isVisible());
    // A freshly made Settings reads the store, so this checks the persisted value rather than the
    // core's in-memory state.
    QCOMPARE(int(korvane::Settings().protocolTypes()), goesOn ? 31 : 3);
    // Detaches the window before it is destroyed at the end of the scope, so the shared view
    // manager keeps no pointer to it for later tests.
    f.viewManager.setWindow(nullptr);
}

void TestControllerInjector::forcedLogoutForgetsTheToken()
{
    QVERIFY(f.signIn());
    ControllerInjector injector(*f.facade, f.viewManager);
    const QString text = QStringLiteral("Authorization failed. Try to sign in again.");
    // Two logouts are emitted back to back. The first check proves that nothing reacts
    // synchronously, and QTRY_COMPARE then spins the event loop until both queued reactions have
    // run: duplicates are not merged, so each gives its own login page and balloon.
    f.facade->logoutBroadcaster().emitLogout(text);
    f.facade->logoutBroadcaster().emitLogout(text);
    QVERIFY2(f.viewManager.calls.isEmpty(), "the reaction is queued");
    QTRY_COMPARE(f.viewManager.calls, (QStringList{"goToLogin", "goToLogin"}));

    QCOMPARE(f.viewManager.balloons.size(), 2);
    QCOMPARE(f.viewManager.balloons.first().text, text);
    QCOMPARE(f.viewManager.balloons.first().icon, QSystemTrayIcon::Information);
    QCOMPARE(f.viewManager.balloons.first().milliseconds, 10000);
    // The token must be gone both from the live API object and from the settings store.
    QVERIFY(f.api->token().isEmpty());
    QVERIFY(korvane::Settings().token().isEmpty());
}

KORVANE_GUI_TEST_MAIN(TestControllerInjector)
#include "test_controller_injector.moc"
