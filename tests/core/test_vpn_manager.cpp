// The facade over the real service client, the stand-in service (TLS on loopback) and the real
// settings store in a folder of its own. Nothing here connects: every connect meets a failed list.

#include "conn_fakes.h"
#include "server_api.h"
#include "settings.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <memory>

using korvane::ServerApi;
using korvane::Settings;
using korvane::VpnManager;
using korvane::test::StandInService;
using korvane::test::TemporaryUserDirs;

namespace {

// Failure messages are compared as these keys, not as translated text.
const QString LIST_FAILURE = QStringLiteral("warning.failed_get_information_about_vpn_servers");
const QString NO_INTERNET = QStringLiteral("warning.connection_problems_check_internet_connection");
const QString UNREADABLE =
    QStringLiteral("warning.response_does_not_match_requested_protocol_update_the_program");
const QString CANNOT_AUTHORIZE = QStringLiteral("warning.can_not_authorize_try_again");

// Builds the object overrideReply takes: an HTTP status and a raw body string. Other cases pass
// delay_ms and times keys instead.
QJsonObject reply(int status, const QString& body)
{
    return {{QStringLiteral("status"), status}, {QStringLiteral("body"), body}};
}

// A compact JSON error body whose message field carries the text the login rows vary.
QString errorBody(const QString& message)
{
    const QJsonObject body{{QStringLiteral("error"), QStringLiteral("login_failed")},
                           {QStringLiteral("message"), message}};
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

/// What the settings store holds now, read as the next start would read it.
struct Stored
{
    QString token;
    QString email;
};

// A new Settings is made on each call, so the values come from what was saved, not from the
// facade's own object.
Stored stored()
{
    Settings store;
    return {store.token(), store.getEmail()};
}

} // namespace

// Each case starts from cleared user folders, a reset service and a newly built ServerApi and
// VpnManager. dirs and service live through the whole run, while api and facade are rebuilt by
// makeFacade.
class TestVpnManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void signInStoresTokenAndEmailOnlyAfterTheLists();
    void failedListFetchStoresNothingAndConnectsNothing_data();
    void failedListFetchStoresNothingAndConnectsNothing();
    void resumedSignInNeedsNoPassword();
    void resumeWithoutTokenAsksNothing();
    void resumeFailsWhenThePublicIpCannotBeRead();
    void loginResultMapping_data();
    void loginResultMapping();
    void codeSignInKeepsTheStoredEmail();
    void refreshedTokenIsStored();
    void accountRecordWaitsForReceiveAccountInfo();
    void imagesLoadingFillsFlagsAndSignals();
    void signInSendsTheIndependentRequestsTogether_data();
    void signInSendsTheIndependentRequestsTogether();
    void startUpUsesTheKeptConnections();
    void startUpSendsNoRequestWithoutItsToken_data();
    void startUpSendsNoRequestWithoutItsToken();
    void lockdownOpensTheServiceWayForItsRequests_data();
    void lockdownOpensTheServiceWayForItsRequests();

private:
    void makeFacade();
    OperationResult signIn();
    void checkFailedSignIn(const QString& path, const QJsonObject& reply, const QString& expected);

    // facade is built from *api, and every teardown here resets facade before api.
    TemporaryUserDirs dirs;
    StandInService service;
    std::unique_ptr<ServerApi> api;
    std::unique_ptr<VpnManager> facade;
};

void TestVpnManager::initTestCase()
{
    QVERIFY(dirs.isValid());
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    // Exported once, before any case builds a ServerApi; the lockdown case reads KORVANE_API_URL
    // back from the environment.
    service.exportEnvironment();
}

void TestVpnManager::init()
{
    // Clearing the folders drops any token and email an earlier case saved, so every case begins
    // signed out.
    dirs.clear();
    QVERIFY(service.reset());
    makeFacade();
}

void TestVpnManager::cleanup()
{
    facade.reset();
    api.reset();
}

void TestVpnManager::makeFacade()
{
    // The old facade goes first, while the api it was built from still exists.
    facade.reset();
    // As at a new start: nothing cached from the earlier client.
    ServerApi::resetSharedCaches();
    api.reset(new ServerApi());
    // A 5-second timeout per request is longer than the 2-second and 1-second delays some cases
    // put on replies.
    api->setTimeout(5000);
    facade.reset(new VpnManager(*api));
}

OperationResult TestVpnManager::signIn()
{
    return facade->loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
}

// A sign-in whose reply on path is the given one fails with expected and stores nothing.
void TestVpnManager::checkFailedSignIn(const QString& path, const QJsonObject& reply,
                                       const QString& expected)
{
    QVERIFY(service.overrideReply(path, reply));
    const OperationResult result = signIn();
    QVERIFY(!result.success);
    QCOMPARE(result.code, OperationResult::Ordinary);
    QCOMPARE(result.message, expected);
    // On failure nothing may reach the store: neither the token nor the email.
    const Stored after = stored();
    QVERIFY(after.token.isEmpty());
    QVERIFY(after.email.isEmpty());
}

void TestVpnManager::signInStoresTokenAndEmailOnlyAfterTheLists()
{
    // The recommended list is asked for once the address is known, beside the main list; while
    // it is on its way, nothing may be stored yet.
    QVERIFY(service.overrideReply(QStringLiteral("/hotspots/recommended"),
                                  {{QStringLiteral("delay_ms"), 2000}, {"times", 1}}));
    // The timer samples the store every 20 ms while signIn runs, which only works because events
    // are processed during signIn. It samples once, at the first tick after /hotspots is seen.
    bool sampled = false;
    Stored duringLists;
    QTimer watch;
    watch.setInterval(20);
    connect(&watch, &QTimer::timeout, [&] {
        if (!sampled && service.requestedPaths().contains(QStringLiteral("/hotspots"))) {
            duringLists = stored();
            sampled = true;
        }
    });
    watch.start();
    const OperationResult result = signIn();
    watch.stop();

    QVERIFY2(result.success, qPrintable(result.message));
    // sampled being true shows the store was read while the delayed recommended list was still
    // pending.
    QVERIFY(sampled);
    QVERIFY(duringLists.token.isEmpty());
    QVERIFY(duringLists.email.isEmpty());
    const Stored after = stored();
    QVERIFY(!after.token.isEmpty());
    QCOMPARE(after.token, api->token());
    QCOMPARE(after.email, QString::fromLatin1(StandInService::DEMO_EMAIL));

    QVERIFY(!facade->vpnServers().servers().servers.isEmpty());
    QVERIFY(!facade->vpnServers().currServer().name.isEmpty());
    const QStringList paths = service.requestedPaths();
    // /login comes first, and the recommended list is asked for only after /ip/json, since it
    // needs the address.
    QCOMPARE(paths.first(), QStringLiteral("/login"));
    QVERIFY(paths.contains(QStringLiteral("/hotspots")));
    QVERIFY(paths.indexOf(QStringLiteral("/ip/json")) <
            paths.indexOf(QStringLiteral("/hotspots/recommended")));
}

void TestVpnManager::failedListFetchStoresNothingAndConnectsNothing_data()
{
    QTest::addColumn<QJsonObject>("listReply");
    QTest::addColumn<QString>("expected");
    // An empty 200 body maps to the no-internet message; a 500 error or an HTML body maps to the
    // list failure.
    QTest::newRow("service error")
        << reply(500, errorBody(QStringLiteral("broken"))) << LIST_FAILURE;
    QTest::newRow("empty reply") << reply(200, QString()) << NO_INTERNET;
    QTest::newRow("not json") << reply(200, QStringLiteral("<html>")) << LIST_FAILURE;
}

void TestVpnManager::failedListFetchStoresNothingAndConnectsNothing()
{
    QFETCH(QJsonObject, listReply);
    QFETCH(QString, expected);
    checkFailedSignIn(QStringLiteral("/hotspots"), listReply, expected);
    // A QVERIFY inside checkFailedSignIn returns only from that helper, so the failure is checked
    // here before going on.
    if (QTest::currentTestFailed())
        return;

    // connect must refuse at once with the sign-in's message, change no mode and send no request
    // under /ovpn/.
    QSignalSpy modes(&facade->connection(), &korvane::ConnectionChain::modeChanged);
    const OperationResult connected = facade->connect();
    QVERIFY(!connected.success);
    QCOMPARE(connected.message, expected);
    QCOMPARE(modes.count(), 0);
    QCOMPARE(facade->connection().mode(), korvane::ConnectionChain::Disconnected);
    for (const QString& path : service.requestedPaths())
        QVERIFY2(!path.startsWith(QStringLiteral("/ovpn/")), qPrintable(path));
}

void TestVpnManager::resumedSignInNeedsNoPassword()
{
    QVERIFY(signIn().success);
    const QString token = stored().token;
    makeFacade();
    // Clearing the log after the first sign-in leaves only the resume's requests to inspect.
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    // The new facade resumes with the token it reads from the store; no password is passed.
    QVERIFY(facade->tryAutoLoginOnRestart());
    QCOMPARE(api->token(), token);
    const QStringList paths = service.requestedPaths();
    QVERIFY(!paths.contains(QStringLiteral("/login")));
    QVERIFY(paths.contains(QStringLiteral("/hotspots")));
    // The before-login sequence clears the public-IP record and looks it up again; the answer
    // of a moment ago serves, as the way out is the same.
    QCOMPARE(paths.count(QStringLiteral("/ip/json")), 1);
    QVERIFY(!facade->knownIp().isEmpty());
    QVERIFY(!facade->vpnServers().currServer().name.isEmpty());
    // The stored token stays the same, so a resume that is accepted writes no new one.
    QCOMPARE(stored().token, token);
}

void TestVpnManager::resumeWithoutTokenAsksNothing()
{
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));
    // With cleared folders there is no token, so the resume gives up before any request.
    QVERIFY(!facade->tryAutoLoginOnRestart());
    QVERIFY(service.requestedPaths().isEmpty());
}

void TestVpnManager::resumeFailsWhenThePublicIpCannotBeRead()
{
    QVERIFY(signIn().success);
    const QString token = stored().token;
    makeFacade();
    // An empty /ip/json reply makes the resume fail, yet the token is kept in memory and in the
    // store for a later try.
    QVERIFY(service.overrideReply(QStringLiteral("/ip/json"), reply(200, QString())));
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    QVERIFY(!facade->tryAutoLoginOnRestart());
    // Only the address lookup went out, so the resume stops before the list and account requests.
    QCOMPARE(service.requestedPaths(), QStringList{QStringLiteral("/ip/json")});
    QCOMPARE(api->token(), token);
    QCOMPARE(stored().token, token);
}

void TestVpnManager::loginResultMapping_data()
{
    QTest::addColumn<QJsonObject>("loginReply");
    QTest::addColumn<QString>("expected");
    // Only exact lower-case messages get their own keys. A differently cased one falls back to the
    // generic key, as do unknown messages and could_not_create_token.
    QTest::newRow("empty reply") << reply(200, QString()) << NO_INTERNET;
    QTest::newRow("unreadable reply") << reply(200, QStringLiteral("{not json")) << UNREADABLE;
    QTest::newRow("could not create token")
        << reply(500, errorBody(QStringLiteral("could_not_create_token"))) << CANNOT_AUTHORIZE;
    QTest::newRow("wrong credentials")
        << reply(401, errorBody(QStringLiteral("invalid_user_credentials")))
        << QStringLiteral("warning.login_or_pass_are_incorrect");
    QTest::newRow("wrong code") << reply(401, errorBody(QStringLiteral("invalid_activation_code")))
                                << QStringLiteral("warning.code_is_incorrect");
    QTest::newRow("case differs") << reply(401,
                                           errorBody(QStringLiteral("Invalid_User_Credentials")))
                                  << CANNOT_AUTHORIZE;
    QTest::newRow("other message")
        << reply(401, errorBody(QStringLiteral("banned"))) << CANNOT_AUTHORIZE;
}

void TestVpnManager::loginResultMapping()
{
    QFETCH(QJsonObject, loginReply);
    QFETCH(QString, expected);
    checkFailedSignIn(QStringLiteral("/login"), loginReply, expected);
    if (QTest::currentTestFailed())
        return;
    // After a failed login the facade's server list is still empty.
    QVERIFY(facade->vpnServers().servers().servers.isEmpty());
}

void TestVpnManager::codeSignInKeepsTheStoredEmail()
{
    QVERIFY(signIn().success);
    // The email is changed after the password sign-in; a code sign-in must leave it alone and
    // store only its token.
    facade->settings().setEmail(QStringLiteral("earlier@korvane.test"));
    const OperationResult result = facade->loginByCode(StandInService::DEMO_AUTH_CODE);
    QVERIFY2(result.success, qPrintable(result.message));
    QCOMPARE(stored().email, QStringLiteral("earlier@korvane.test"));
    QCOMPARE(stored().token, api->token());
}

void TestVpnManager::refreshedTokenIsStored()
{
    qint64 nowMs = 0;
    // ServerApi's clock reads nowMs, so the test moves time by hand. The scope guard puts the real
    // clock back even if a check fails early.
    ServerApi::setMonotonicClock([&nowMs] { return nowMs; });
    const auto steadyClockAgain = qScopeGuard([] { ServerApi::setMonotonicClock(nullptr); });
    QVERIFY(signIn().success);
    const QString signedIn = stored().token;
    // From here the old token is refused, which the /refresh check below relies on.
    QVERIFY(service.control({{QStringLiteral("expire_tokens"), true}}));

    // Late enough for a lookup of its own, not the sign-in's answer served again.
    nowMs += ServerApi::IP_REUSE_MS;
    facade->udpateIpInformation();
    QVERIFY(service.requestedPaths().contains(QStringLiteral("/refresh")));
    // label.not_determined would mean the lookup failed; it must have succeeded with the refreshed
    // token.
    QVERIFY(facade->ipAdress() != QStringLiteral("label.not_determined"));
    QVERIFY(api->token() != signedIn);
    QCOMPARE(stored().token, api->token());

    // The next start resumes with the refreshed token.
    makeFacade();
    // A fresh facade resuming with the stored token shows the refreshed one was written where the
    // next start reads.
    QVERIFY(facade->tryAutoLoginOnRestart());
}

void TestVpnManager::accountRecordWaitsForReceiveAccountInfo()
{
    // The sign-in does not depend on the account; without it the facade's record stays empty.
    QVERIFY(service.overrideReply(QStringLiteral("/user"), reply(200, QString())));
    QVERIFY(signIn().success);
    // receiveAccountInfo reports its own failure key when /user gives an empty reply.
    const OperationResult failed = facade->receiveAccountInfo();
    QVERIFY(!failed.success);
    QCOMPARE(failed.message, QStringLiteral("warning.failed_to_get_account_information"));
    // Resetting the service drops the override, so the second sign-in and the later account
    // request get ordinary replies.
    QVERIFY(service.reset());

    QVERIFY(signIn().success);
    // A sign-in alone leaves the account fields at their empty values: no email, -1 days,
    // inactive, not connected, not secure.
    QVERIFY(facade->accountEmail().isEmpty());
    QCOMPARE(facade->accountLeftDay(), qint64(-1));
    QVERIFY(!facade->isAccountActive());
    QVERIFY(!facade->isConnected());
    QCOMPARE(facade->isProtectedText(), QStringLiteral("label.not_secure"));

    QVERIFY(facade->receiveAccountInfo().success);
    QCOMPARE(facade->accountEmail(), QString::fromLatin1(StandInService::DEMO_EMAIL));
    // Days left are compared as a lower bound rather than an exact figure.
    QVERIFY(facade->accountLeftDay() >= 29);
    QVERIFY(facade->isAccountActive());
}

void TestVpnManager::imagesLoadingFillsFlagsAndSignals()
{
    QVERIFY(signIn().success);
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));
    QSignalSpy finished(facade.get(), &VpnManager::imageLoadingFinished);

    // finished is checked right after the call, so startImagesLoading has emitted
    // imageLoadingFinished once by the time it returns.
    facade->startImagesLoading();

    QCOMPARE(finished.count(), 1);
    const auto& list = facade->vpnServers().servers();
    QStringList expected;
    // One flag path is expected per server, built from the country code that the list maps the
    // server's key to.
    for (auto it = list.servers.constBegin(); it != list.servers.constEnd(); ++it)
        expected << QStringLiteral("/flags/60x45/%1.png").arg(list.countries.value(it.key()).code);
    QStringList flags;
    QSet<int> connections;
    for (const QJsonObject& request : service.requests()) {
        const QString path = request.value(QStringLiteral("path")).toString();
        if (!path.startsWith(QStringLiteral("/flags/")))
            continue;
        flags << path;
        connections.insert(request.value(QStringLiteral("connection")).toInt());
    }
    // Fetched several at a time: each one once, in any order, over the few connections the
    // client keeps to the service rather than one each.
    flags.sort();
    expected.sort();
    QCOMPARE(flags, expected);
    // Six is the most distinct connections allowed for all the flags together.
    QVERIFY2(connections.size() <= 6, qPrintable(QString::number(connections.size())));
}

void TestVpnManager::signInSendsTheIndependentRequestsTogether_data()
{
    QTest::addColumn<bool>("resumed");
    QTest::newRow("password") << false;
    QTest::newRow("saved sign-in at start") << true;
}

// The account, the public address and the list do not wait for one another; the login comes
// before them and the recommended list, which needs the address, after.
void TestVpnManager::signInSendsTheIndependentRequestsTogether()
{
    QFETCH(bool, resumed);
    // For the resumed row, a first sign-in saves a token and a fresh facade then resumes with it.
    if (resumed) {
        QVERIFY(signIn().success);
        makeFacade();
    }
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));
    // Held long enough that requests sent one after another could never meet.
    for (const char* path : {"/user", "/ip/json", "/hotspots"})
        QVERIFY(
            service.overrideReply(QString::fromLatin1(path), {{QStringLiteral("delay_ms"), 1000},
                                                              {QStringLiteral("times"), 1}}));

    if (resumed) {
        facade->startImagesLoading();
        // Flags are loaded first, as at the program's start, and their requests are skipped below.
        QVERIFY(facade->tryAutoLoginOnRestart());
    } else {
        QVERIFY(signIn().success);
    }

    QStringList paths;
    QList<int> inFlight;
    QString recommendedQuery;
    for (const QJsonObject& request : service.requests()) {
        const QString path = request.value(QStringLiteral("path")).toString();
        if (path.startsWith(QStringLiteral("/flags/")))
            continue;
        paths << path;
        if (path == QLatin1String("/hotspots/recommended"))
            recommendedQuery = request.value(QStringLiteral("query")).toString();
        // Three in_flight values one apart, such as 4, 5 and 6, mean each request arrived while
        // the earlier ones were still held. Sent one after another, with 1 s holds, they would
        // share the same value.
        if (path == QLatin1String("/user") || path == QLatin1String("/ip/json") ||
            path == QLatin1String("/hotspots"))
            inFlight << request.value(QStringLiteral("in_flight")).toInt();
    }
    // Requests left hanging by earlier cases stay in flight: only the growth counts.
    std::sort(inFlight.begin(), inFlight.end());
    QCOMPARE(inFlight.size(), 3);
    QCOMPARE(inFlight.last() - inFlight.first() + 1, 3);
    // The three independent requests follow /login in the password row and come first in the
    // resumed row, in any order.
    QStringList independent = paths.mid(resumed ? 0 : 1, 3);
    independent.sort();
    QCOMPARE(independent, QStringList({"/hotspots", "/ip/json", "/user"}));
    // Four requests without the login and five with it: the three, then /hotspots/recommended
    // last.
    QCOMPARE(paths.size(), resumed ? 4 : 5);
    if (!resumed)
        QCOMPARE(paths.first(), QStringLiteral("/login"));
    QCOMPARE(paths.last(), QStringLiteral("/hotspots/recommended"));
    // The recommended list is asked for with the address /ip/json returned, which is loopback
    // here.
    QCOMPARE(recommendedQuery, QStringLiteral("ip=127.0.0.1"));
}

// A start with a saved sign-in, flags and all, goes over the few connections the client keeps
// to the service, not one connection a request.
void TestVpnManager::startUpUsesTheKeptConnections()
{
    QVERIFY(signIn().success);
    makeFacade();
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    facade->startImagesLoading();
    QVERIFY(facade->tryAutoLoginOnRestart());

    QSet<int> connections;
    const QVector<QJsonObject> requests = service.requests();
    for (const QJsonObject& request : requests)
        connections.insert(request.value(QStringLiteral("connection")).toInt());
    // At least eight requests over at most six connections shows the requests share connections.
    QVERIFY2(requests.size() >= 8, qPrintable(QString::number(requests.size())));
    QVERIFY2(connections.size() <= 6, qPrintable(QString::number(connections.size())));
}

void TestVpnManager::startUpSendsNoRequestWithoutItsToken_data()
{
    QTest::addColumn<bool>("savedSignIn");
    QTest::newRow("first start") << false;
    QTest::newRow("saved sign-in") << true;
}

// The program's start: the splash page loads the list and the flags, then the saved sign-in is
// resumed. No request that needs the token goes out without it, so none is refused and sent
// again.
void TestVpnManager::startUpSendsNoRequestWithoutItsToken()
{
    QFETCH(bool, savedSignIn);
    if (savedSignIn)
        QVERIFY(signIn().success);
    makeFacade();
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    facade->startImagesLoading();
    QCOMPARE(facade->tryAutoLoginOnRestart(), savedSignIn);

    // Paths that carry the bearer token; each of them that is sent must hold the stored token.
    const QSet<QString> needingToken{"/user", "/hotspots", "/hotspots/recommended", "/ip/json"};
    QStringList withToken;
    for (const QJsonObject& request : service.requests()) {
        const QString path = request.value(QStringLiteral("path")).toString();
        const QString bearer = StandInService::header(request, QStringLiteral("Authorization"));
        if (!needingToken.contains(path))
            continue;
        // The size check refuses a bare 'Bearer ' prefix, which would otherwise match an empty
        // stored token.
        QVERIFY2(bearer.size() > 7 && bearer == "Bearer " + stored().token, qPrintable(path));
        withToken << path;
    }
    // On a first start with nothing saved, none of these paths may go out at all.
    if (!savedSignIn) {
        QVERIFY2(withToken.isEmpty(), qPrintable(withToken.join(", ")));
        return;
    }
    // Each asked once; the list's flags came with the splash page.
    QCOMPARE(withToken.count(QStringLiteral("/hotspots")), 1);
    QCOMPARE(withToken.count(QStringLiteral("/user")), 1);
    QVERIFY(service.requestedPaths().filter(QStringLiteral("/flags/")).size() >= 2);
}

// Under lockdown the service's requests (a sign-in, a resumed one, the start's lists) go out
// through the service's own way, laid before the first and lifted after the last; without
// lockdown nothing is laid.
void TestVpnManager::lockdownOpensTheServiceWayForItsRequests_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("lockdown");
    QTest::newRow("sign-in, locked down") << "signin" << true;
    QTest::newRow("resumed sign-in, locked down") << "resume" << true;
    QTest::newRow("start, locked down") << "start" << true;
    QTest::newRow("sign-in, not locked down") << "signin" << false;
}

void TestVpnManager::lockdownOpensTheServiceWayForItsRequests()
{
    QFETCH(QString, action);
    QFETCH(bool, lockdown);
    // Resume and start need a saved token, so those rows sign in first with the default facade.
    if (action != QLatin1String("signin"))
        QVERIFY(signIn().success);
    facade.reset();
    ServerApi::resetSharedCaches();
    api.reset(new ServerApi());
    api->setTimeout(5000);
    // The facade is built here rather than by makeFacade so a FakePlatform can be handed in. The
    // reference is taken before the move so the test can still read it.
    auto owned = std::make_unique<FakePlatform>();
    FakePlatform& platform = *owned;
    facade.reset(new VpnManager(*api, std::move(owned)));
    // Lockdown is set before the event list is cleared, so only the action's events remain.
    QVERIFY(facade->setBlockWhenDisconnected(lockdown));
    platform.networkEvents.clear();
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    // What the platform had laid when the service got each request.
    QStringList laidAtRequest;
    QTimer watch;
    watch.setInterval(5);
    // Each 5 ms tick records the guard state once for each request not yet counted, so a 'none'
    // shows a request went out with nothing laid.
    connect(&watch, &QTimer::timeout, [&] {
        if (laidAtRequest.size() < service.requestedPaths().size())
            laidAtRequest << (platform.guarded ? QStringLiteral("way") : QStringLiteral("none"));
    });
    watch.start();
    if (action == QLatin1String("signin"))
        QVERIFY(signIn().success);
    else if (action == QLatin1String("resume"))
        QVERIFY(facade->tryAutoLoginOnRestart());
    else
        facade->startImagesLoading();
    watch.stop();

    QVERIFY(!service.requestedPaths().isEmpty());
    // Under lockdown every sampled request found the guard laid; without it at least one found
    // none.
    QCOMPARE(laidAtRequest.contains(QStringLiteral("none")), !lockdown);
    // The guard is lifted again once the action returns, in every row.
    QVERIFY(!platform.guarded);
    if (!lockdown) {
        QVERIFY(platform.guards.isEmpty());
        return;
    }
    // Every guard laid is in the Connecting state with the kill switch on and no VPN endpoints, as
    // no tunnel is being made.
    QCOMPARE(platform.networkEvents.last(), QStringLiteral("unguard"));
    for (const korvane::os::FirewallPolicy& policy : platform.guards) {
        QCOMPARE(int(policy.state), int(korvane::os::TunnelState::Connecting));
        QVERIFY(policy.killSwitch);
        QVERIFY(policy.endpoints.isEmpty());
    }
    // The service's address and port are let out.
    const QUrl serviceUrl(qEnvironmentVariable("KORVANE_API_URL"));
    bool serviceLetOut = false;
    // Only the last guard's service endpoints are searched, for a TCP entry on the port of the
    // service URL.
    for (const korvane::os::VpnEndpoint& endpoint : platform.guards.last().serviceEndpoints)
        serviceLetOut = serviceLetOut || (endpoint.port == serviceUrl.port() &&
                                          endpoint.transport == korvane::os::VpnEndpoint::Tcp);
    QVERIFY(serviceLetOut);
}

QTEST_GUILESS_MAIN(TestVpnManager)
#include "test_vpn_manager.moc"
