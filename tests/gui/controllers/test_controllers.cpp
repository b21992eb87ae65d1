// The login, settings and status controllers over the real core and the stand-in service.

#include "controllers/login_controller.h"
#include "controllers/settings_controller.h"
#include "controllers/status_controller.h"
#include "settings.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/gui_test_main.h"
#include "support/gui/modal_box_answerer.h"

#include <QDesktopServices>
#include <QUrlQuery>

using korvane::test::DesktopFixture;
using korvane::test::ModalBoxAnswerer;
using korvane::test::StandInService;

namespace {

// The row value for "no box expected"; the test decides whether to arm an answer and expect a box
// by isEmpty on boxText.
const QString NOTHING;

/// Catches what would open in the user's browser.
class BrowserCatcher : public QObject
{
    Q_OBJECT
public:
    // Registers this object for http and https, so QDesktopServices::openUrl calls open instead of
    // starting a browser. The slot is named by string and found by Qt at run time, so it must stay
    // a slot called open. The destructor unregisters both schemes, so each catcher covers one
    // test.
    BrowserCatcher()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
    }
    ~BrowserCatcher() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    // Every URL handed over, in the order received.
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// Builds a service override that answers a request for path by closing the connection without a
// reply. Used on "/" to make the reachability probe get no answer.
QJsonObject closeWithoutAnswer(const QString& path)
{
    return {{QStringLiteral("path"), path}, {QStringLiteral("close"), true}};
}

} // namespace

class TestControllers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fixSettings_data();
    void fixSettings();
    void loginOpensStatusOrSaysWhy_data();
    void loginOpensStatusOrSaysWhy();
    void logOutForgetsTheToken();
    void connectPaths_data();
    void connectPaths();
    void changedServerWhileDisconnectedConnectsNothing();

private:
    DesktopFixture f;
};

void TestControllers::initTestCase()
{
    // A hung reply fails within seconds.
    f.serviceTimeoutMs = 3000;
    QVERIFY2(f.start(), qPrintable(f.service.errorString()));
}

void TestControllers::init()
{
    QVERIFY(f.renew());
}

void TestControllers::cleanup()
{
    f.release();
}

void TestControllers::fixSettings_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("expected");
    // Each row gives the stored protocol bitmask and what fixSettings must persist. A single bit
    // (1, 2, 4, 8, 16) or the full 31 is kept as it is, while 0, 3 and 24, that is none or several
    // bits but not all, become 31.
    QTest::newRow("empty") << 0 << 31;
    QTest::newRow("two bits") << 3 << 31;
    QTest::newRow("two high bits") << 24 << 31;
    QTest::newRow("IKEv2") << 1 << 1;
    QTest::newRow("OpenVPN TCP") << 2 << 2;
    QTest::newRow("OpenVPN UDP") << 4 << 4;
    QTest::newRow("L2TP") << 8 << 8;
    QTest::newRow("PPTP") << 16 << 16;
    QTest::newRow("automatic") << 31 << 31;
}

void TestControllers::fixSettings()
{
    QFETCH(int, stored);
    QFETCH(int, expected);
    f.facade->settings().setProtocolTypes(QFlags<ProtocolType>(stored));
    SettingsController controller(*f.facade, f.viewManager);
    // The rows hold for the non-debug settings version; this assertion guards that premise.
    QVERIFY(!controller.isDebugSettingsVersion());
    controller.fixSettings();
    // A new Settings reads the store, as at the next start, so the check sees what was persisted.
    korvane::Settings nextStart;
    QCOMPARE(int(nextStart.protocolTypes()), expected);
}

void TestControllers::loginOpensStatusOrSaysWhy_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("boxText");

    // The right password returns true, opens the status page and shows no box. The wrong one
    // returns false, makes no page call and shows one "Authorization" box with a single OK button.
    QTest::newRow("right password") << QString::fromLatin1(StandInService::DEMO_PASSWORD) << true
                                    << QStringList{"goToStatus(true)"} << NOTHING;
    QTest::newRow("wrong password")
        << "not-the-password" << false << QStringList{} << "Wrong login or password.";
}

void TestControllers::loginOpensStatusOrSaysWhy()
{
    QFETCH(QString, password);
    QFETCH(bool, success);
    QFETCH(QStringList, calls);
    QFETCH(QString, boxText);

    LoginController controller(*f.facade, f.viewManager);
    ModalBoxAnswerer answerer;
    // An answer is armed only for the row that expects a box.
    if (!boxText.isEmpty())
        answerer.answer(QStringLiteral("OK"));
    QCOMPARE(controller.login(false, QString(), QString::fromLatin1(StandInService::DEMO_EMAIL),
                              password),
             success);
    QCOMPARE(f.viewManager.calls, calls);
    QCOMPARE(answerer.boxes().size(), boxText.isEmpty() ? 0 : 1);
    if (!boxText.isEmpty()) {
        QCOMPARE(answerer.boxes().first().title, QStringLiteral("Authorization"));
        QCOMPARE(answerer.boxes().first().text, boxText);
        QCOMPARE(answerer.boxes().first().buttons, QStringList{"OK"});
    }
    // The token is persisted exactly when login succeeded.
    QCOMPARE(korvane::Settings().token().isEmpty(), !success);
}

void TestControllers::logOutForgetsTheToken()
{
    QVERIFY(f.signIn());
    QVERIFY(!f.api->token().isEmpty());
    SettingsController controller(*f.facade, f.viewManager);
    controller.logOut();
    QCOMPARE(f.viewManager.calls, QStringList{"goToLogin"});
    QVERIFY(f.api->token().isEmpty());
    QVERIFY(korvane::Settings().token().isEmpty());

    // The old token is not sent again: a request that needs one does not go out at all.
    f.service.skipLoggedRequests();
    // After the log is cleared, a token-needing request must fail with a nonzero code and leave
    // the log empty, showing it never went out.
    QVERIFY(f.api->receiveIp().code != 0);
    QVERIFY(f.service.requests().isEmpty());
}

void TestControllers::connectPaths_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("boxTitle");
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<bool>("orderPageOpened");

    const QStringList ok{"OK"};
    const QStringList offer{"Activate", "Cancel"};
    // Each row gives the situation set up before sign-in, the button used to answer the box, the
    // box expected and whether the order page opens. Only "Activate" opens it; "Cancel" and Escape
    // both leave it closed.
    QTest::newRow("service unreachable") << "no probe answer"
                                         << "OK"
                                         << "KORVANE"
                                         << "The network is unavailable." << ok << false;
    QTest::newRow("account request fails")
        << "account fails"
        << "OK"
        << "KORVANE"
        << "Failed to get information about account." << ok << false;
    QTest::newRow("inactive subscription, activate")
        << "inactive"
        << "Activate"
        << "KORVANE"
        << "You do not have an active subscription." << offer << true;
    QTest::newRow("inactive subscription, cancel")
        << "inactive"
        << "Cancel"
        << "KORVANE"
        << "You do not have an active subscription." << offer << false;
    QTest::newRow("inactive subscription, escape")
        << "inactive" << ModalBoxAnswerer::ESCAPE << "KORVANE"
        << "You do not have an active subscription." << offer << false;
}

void TestControllers::connectPaths()
{
    QFETCH(QString, situation);
    QFETCH(QString, answer);
    QFETCH(QString, boxTitle);
    QFETCH(QString, boxText);
    QFETCH(QStringList, buttons);
    QFETCH(bool, orderPageOpened);

    // The account is read at sign-in and kept; the situation holds from the start.
    if (situation == QLatin1String("no probe answer"))
        QVERIFY(f.service.control({{"override", QJsonArray{closeWithoutAnswer("/")}}}));
    else if (situation == QLatin1String("account fails"))
        QVERIFY(f.service.overrideReply(QStringLiteral("/user"),
                                        {{"status", 500}, {"body", "{\"message\": \"down\"}"}}));
    else if (situation == QLatin1String("inactive"))
        QVERIFY(f.service.control({{"subscription_active", false}}));
    // An unrecognised situation string sets nothing up, so the spellings above must match the rows
    // exactly.
    QVERIFY(f.signIn());
    // An address with characters that mean something in a query.
    const QString email = QStringLiteral("first+vpn&plan=max%41@korvane.test");
    // The address is set after sign-in, and the order URL checked below must carry this exact
    // value.
    f.facade->settings().setEmail(email);
    f.service.skipLoggedRequests();

    BrowserCatcher browser;
    ModalBoxAnswerer answerer;
    answerer.answer(answer);
    StatusController controller(*f.facade, f.viewManager);
    // connect runs to its end before returning: the box has been shown and answered by the time
    // the checks run.
    controller.connect();

    QCOMPARE(answerer.boxes().size(), 1);
    const ModalBoxAnswerer::Box box = answerer.boxes().first();
    QCOMPARE(box.title, boxTitle);
    QCOMPARE(box.text, boxText);
    QCOMPARE(box.buttons, buttons);
    QCOMPARE(f.facade->connection().mode(), korvane::ConnectionChain::Disconnected);
    // Nothing went as far as a connection.
    for (const QString& path : f.service.requestedPaths())
        QVERIFY2(path == QLatin1String("/") || path == QLatin1String("/user"), qPrintable(path));
    // "/user" is requested in every row except the one where the probe got no answer, so connect
    // asks for the account only once the network answered.
    QCOMPARE(f.service.requestedPaths().contains(QStringLiteral("/user")),
             situation != QLatin1String("no probe answer"));

    QCOMPARE(browser.opened.size(), orderPageOpened ? 1 : 0);
    if (orderPageOpened) {
        const QUrl opened = browser.opened.first();
        const QUrl site(f.service.siteUrl());
        QCOMPARE(opened.host(), site.host());
        QCOMPARE(opened.port(), site.port());
        QCOMPARE(opened.path(), QStringLiteral("/order/"));
        const QUrlQuery query(opened);
        // There must be exactly one query item, so no part of the address split off. Left
        // unencoded, the "&plan=max" part would have made a second item named "plan".
        QCOMPARE(query.queryItems(QUrl::FullyDecoded).size(), 1);
        QCOMPARE(query.queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded), email);
        // A web server reads "+" as a space: it must arrive encoded.
        QCOMPARE(opened.query(QUrl::FullyEncoded),
                 QStringLiteral("email=first%2Bvpn%26plan%3Dmax%2541%40korvane.test"));
    }
}

// Changing the server while disconnected must not start a connection. After changeServer, a new
// current server and serverChanged, no request goes out, no box appears and the chain stays
// Disconnected.
void TestControllers::changedServerWhileDisconnectedConnectsNothing()
{
    QVERIFY(f.signIn());
    ModalBoxAnswerer answerer;
    StatusController controller(*f.facade, f.viewManager);
    controller.changeServer();
    f.facade->vpnServers().setCurrServer(QStringLiteral("nl-1"));
    f.service.skipLoggedRequests();
    controller.serverChanged();
    QCOMPARE(f.service.requestedPaths(), QStringList());
    QCOMPARE(answerer.boxes().size(), 0);
    QCOMPARE(f.facade->connection().mode(), korvane::ConnectionChain::Disconnected);
}

KORVANE_GUI_TEST_MAIN(TestControllers)
#include "test_controllers.moc"
