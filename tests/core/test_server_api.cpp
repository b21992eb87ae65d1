#include "server_api.h"
#include "support/log_capture.h"
#include "support/stand_in_service.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <thread>

using korvane::ServerApi;
using korvane::ServiceAddresses;
using korvane::test::LogCapture;
using korvane::test::StandInService;

namespace {

/// Bound used where a test waits for a reply that never comes.
constexpr int SHORT_TIMEOUT_MS = 300;

const QString LOGOUT_KEY = QStringLiteral("warning.authorization_failure_try_again");

QJsonObject reply(int status, const QString& body)
{
    return {{QStringLiteral("status"), status}, {QStringLiteral("body"), body}};
}

QString json(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

/// An account reply with the given subscription end (none when empty), state and VPN data.
QString accountBody(const QJsonObject& endsAt, bool active = true, bool vpnData = true)
{
    QJsonObject subscription{{QStringLiteral("status"), active}};
    if (!endsAt.isEmpty())
        subscription.insert(QStringLiteral("ends_at"), endsAt);
    QJsonObject data{{QStringLiteral("email"), QStringLiteral("a@b.test")},
                     {QStringLiteral("subscription"), QJsonObject{{"data", subscription}}}};
    if (vpnData)
        data.insert(QStringLiteral("vpn"),
                    QJsonObject{{"data", QJsonObject{{"ca", "c"}, {"pbk", "p"}, {"prk", "k"}}}});
    return json({{QStringLiteral("data"), data}});
}

QJsonObject endsAt(const QString& date, const QString& zone)
{
    return {{QStringLiteral("date"), date}, {QStringLiteral("timezone"), zone}};
}

QString dayText(int daysFromToday, const QString& clock)
{
    return QDate::currentDate().addDays(daysFromToday).toString(QStringLiteral("yyyy-MM-dd ")) +
           clock;
}

/// Answers one key with a fixed text, standing in for a loaded interface language.
class OneKeyTranslator : public QTranslator
{
public:
    explicit OneKeyTranslator(QString text) : text_(std::move(text)) {}
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        return QLatin1String(context) == QLatin1String("QObject") && LOGOUT_KEY == source
                   ? text_
                   : QString();
    }

private:
    QString text_;
};

} // namespace

class TestServerApi : public QObject
{
    Q_OBJECT

    StandInService service_{{QStringLiteral("--exit-address"), QStringLiteral("127.0.0.1")}};
    std::unique_ptr<ServerApi> api_;
    qint64 clockMs_ = 0;

    void signIn(ServerApi& api)
    {
        const LoginResult login =
            api.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
        QCOMPARE(login.code, 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));
        service_.exportEnvironment();
    }

    void init()
    {
        ServerApi::resetSharedCaches();
        clockMs_ = 1000000;
        ServerApi::setMonotonicClock([this] { return clockMs_; });
        QVERIFY(service_.reset());
        api_ = std::make_unique<ServerApi>();
        signIn(*api_);
        service_.skipLoggedRequests();
    }

    void cleanup() { ServerApi::setMonotonicClock(nullptr); }

    void constants()
    {
        QCOMPARE(ServerApi::DEFAULT_TIMEOUT, 30000);
        QCOMPARE(ServerApi::LIST_CACHE_LIFETIME_MS, qint64(300000));
    }

    void serviceAddressesComeFromTheEnvironment()
    {
        const ServiceAddresses addresses = ServiceAddresses::fromEnvironment();
        QCOMPARE(addresses.api, service_.apiUrl());
        QCOMPARE(addresses.ip, service_.ipUrl());
        QCOMPARE(addresses.site, service_.siteUrl());
    }

    // --- requests that go out ---------------------------------------------------------

    void requestShapes_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("bearer");
        QTest::addColumn<QJsonObject>("body");
        const QJsonObject none;
        QTest::newRow("login") << QString("loginByEmail") << QString("POST") << QString("/login")
                               << QString("") << false
                               << QJsonObject{{"email", StandInService::DEMO_EMAIL},
                                              {"password", StandInService::DEMO_PASSWORD}};
        QTest::newRow("code login")
            << QString("loginByCode") << QString("POST") << QString("/authcode") << QString("")
            << false << QJsonObject{{"auth_code", "C-1"}};
        QTest::newRow("ip") << QString("receiveIp") << QString("GET") << QString("/ip/json")
                            << QString("") << true << none;
        QTest::newRow("account") << QString("receiveAccountInfo") << QString("GET")
                                 << QString("/user") << QString("scope=appp,subscription,vpn")
                                 << true << none;
        QTest::newRow("list") << QString("receiveServerList") << QString("GET")
                              << QString("/hotspots") << QString("scope=country,config") << true
                              << none;
        QTest::newRow("recommended") << QString("receiveRecommendedServerList") << QString("GET")
                                     << QString("/hotspots/recommended")
                                     << QString("ip=203.0.113.7%20%26x%3D1") << true << none;
        QTest::newRow("version") << QString("receiveLastVersion") << QString("GET")
                                 << QString("/versions/windows/ru") << QString("") << false << none;
        QTest::newRow("ovpn config") << QString("receiveOpenVpnConfig") << QString("GET")
                                     << QString("/ovpn/de-1") << QString("") << true << none;
        QTest::newRow("ovpn config elsewhere")
            << QString("receiveOpenVpnConfig elsewhere") << QString("GET") << QString("/ovpn/de-1")
            << QString("") << false << none;
        QTest::newRow("small flag")
            << QString("receiveFlagPicture") << QString("GET") << QString("/flags/60x45/de.png")
            << QString("") << false << none;
        QTest::newRow("big flag") << QString("receiveFlagPicture big") << QString("GET")
                                  << QString("/flags/640x480/nl.png") << QString("") << false
                                  << none;
        QTest::newRow("other flag size")
            << QString("receiveFlagPicture other") << QString("GET")
            << QString("/flags/640x480/jp.png") << QString("") << false << none;
    }
    void requestShapes()
    {
        QFETCH(QString, operation);
        QFETCH(QString, method);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(bool, bearer);
        QFETCH(QJsonObject, body);
        const QString token = api_->token();
        const QString other = QString(service_.apiUrl()).replace("127.0.0.1", "localhost");
        if (operation == "loginByEmail")
            api_->loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
        else if (operation == "loginByCode")
            api_->loginByCode("C-1");
        else if (operation == "receiveIp")
            api_->receiveIp();
        else if (operation == "receiveAccountInfo")
            api_->receiveAccountInfo();
        else if (operation == "receiveServerList")
            api_->receiveServerList();
        else if (operation == "receiveRecommendedServerList")
            api_->receiveRecommendedServerList("203.0.113.7 &x=1");
        else if (operation == "receiveLastVersion")
            api_->receiveLastVersion();
        else if (operation == "receiveOpenVpnConfig")
            QCOMPARE(api_->receiveOpenVpnConfig(service_.apiUrl() + "/ovpn/de-1").code, 0);
        else if (operation == "receiveOpenVpnConfig elsewhere")
            QCOMPARE(api_->receiveOpenVpnConfig(other + "/ovpn/de-1").code, 0);
        else if (operation == "receiveFlagPicture")
            QVERIFY(!api_->receiveFlagPicture("de", FlagPictureSize::Small).isEmpty());
        else if (operation == "receiveFlagPicture big")
            QVERIFY(!api_->receiveFlagPicture("nl", FlagPictureSize::Big).isEmpty());
        else if (operation == "receiveFlagPicture other")
            QVERIFY(!api_->receiveFlagPicture("jp", static_cast<FlagPictureSize>(7)).isEmpty());

        const QVector<QJsonObject> requests = service_.requests();
        QVERIFY(!requests.isEmpty());
        const QJsonObject sent = requests.first();
        QCOMPARE(sent.value("method").toString(), method);
        QCOMPARE(sent.value("path").toString(), path);
        QCOMPARE(sent.value("query").toString(), query);
        QCOMPARE(StandInService::header(sent, "Content-Type"), QString("application/json"));
        QCOMPARE(StandInService::header(sent, "Accept"), QString("application/json"));
        const QString authorization = StandInService::header(sent, "Authorization");
        if (bearer)
            QCOMPARE(authorization, "Bearer " + token);
        else
            QVERIFY2(authorization.isNull(), qPrintable(authorization));
        QCOMPARE(QJsonDocument::fromJson(sent.value("body").toString().toUtf8()).object(), body);
    }

    // A request that needs the token waits for a sign-in: without a token nothing goes out,
    // and the caller fails as on the service's refusal.
    void withoutTokenNothingNeedingItIsSent_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("sent");
        QTest::newRow("ip") << QString("receiveIp") << QStringList();
        QTest::newRow("ip, asynchronous") << QString("receiveIpAsync") << QStringList();
        QTest::newRow("account") << QString("receiveAccountInfo") << QStringList();
        QTest::newRow("list") << QString("receiveServerList") << QStringList();
        QTest::newRow("recommended") << QString("receiveRecommendedServerList") << QStringList();
        QTest::newRow("ovpn config") << QString("receiveOpenVpnConfig") << QStringList();
        QTest::newRow("version needs none")
            << QString("receiveLastVersion") << QStringList{"/versions/windows/ru"};
        QTest::newRow("flag needs none")
            << QString("receiveFlagPicture") << QStringList{"/flags/60x45/de.png"};
    }
    void withoutTokenNothingNeedingItIsSent()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, sent);
        ServerApi api;
        QVERIFY(api.token().isEmpty());
        RequestResult result;
        LogCapture log;
        if (operation == "receiveIp") {
            result = api.receiveIp();
        } else if (operation == "receiveIpAsync") {
            int calls = 0;
            api.receiveIpAsync([&](const IpGettingResult& got) {
                result = got;
                ++calls;
            });
            QCOMPARE(calls, 0); // answered from the event loop, as a reply would be
            QTRY_COMPARE(calls, 1);
        } else if (operation == "receiveAccountInfo") {
            result = api.receiveAccountInfo();
        } else if (operation == "receiveServerList") {
            result = api.receiveServerList();
        } else if (operation == "receiveRecommendedServerList") {
            result = api.receiveRecommendedServerList("203.0.113.7");
        } else if (operation == "receiveOpenVpnConfig") {
            // A refusal holds no configuration (its code is the success of any reply without
            // one, as for a reply that is no configuration).
            const OpenVpnConfigGettingResult config =
                api.receiveOpenVpnConfig(service_.apiUrl() + "/ovpn/de-1");
            QVERIFY(config.config.isEmpty());
            result.code = 1;
            result.message = QStringLiteral("Unauthenticated.");
        } else if (operation == "receiveLastVersion") {
            result = api.receiveLastVersion();
        } else {
            QVERIFY(!api.receiveFlagPicture("de", FlagPictureSize::Small).isEmpty());
            result.code = 1;
        }
        QCOMPARE(service_.requestedPaths(), sent);
        if (sent.isEmpty()) {
            QCOMPARE(result.code, 1);
            QCOMPARE(result.message, QString("Unauthenticated."));
        }
        // The log tells what happened: nothing was sent, so the service refused nothing.
        QVERIFY2(log.count("Service answered") == 0, qPrintable(log.dump()));
        QVERIFY2((log.count(QtInfoMsg, "Not sent, as nobody is signed in") > 0) == sent.isEmpty(),
                 qPrintable(log.dump()));
    }

    // Once signed in, the same client sends the token; signed out again, it sends nothing.
    void tokenFollowsSignIn()
    {
        ServerApi api;
        QCOMPARE(api.receiveIp().code, 1);
        signIn(api);
        const QString token = api.token();
        QCOMPARE(api.receiveIp().code, 0);
        api.setToken(QString());
        QCOMPARE(api.receiveServerList().code, 1);
        QCOMPARE(service_.requestedPaths(), (QStringList{"/login", "/ip/json"}));
        QCOMPARE(StandInService::header(service_.requests().last(), "Authorization"),
                 "Bearer " + token);
    }

    // A failed exchange is ended once: no second error on the same reply, which Qt would
    // report at quit as an internal fault of its own.
    void failedExchangeIsEndedOnce_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QJsonObject>("override");
        QTest::addColumn<bool>("asynchronous");
        for (const bool asynchronous : {false, true}) {
            const char* const how = asynchronous ? "asynchronous" : "waited for";
            QTest::addRow("nobody listening, %s", how) << false << QJsonObject() << asynchronous;
            QTest::addRow("connection closed, %s", how)
                << true << QJsonObject{{"close", true}} << asynchronous;
            QTest::addRow("no answer in time, %s", how)
                << true << QJsonObject{{"hang", true}} << asynchronous;
            QTest::addRow("HTTP error, %s", how) << true << reply(500, "down") << asynchronous;
        }
    }
    void failedExchangeIsEndedOnce()
    {
        QFETCH(bool, listening);
        QFETCH(QJsonObject, override);
        QFETCH(bool, asynchronous);
        if (!override.isEmpty())
            QVERIFY(service_.overrideReply("/ip/json", override));
        ServerApi api({service_.apiUrl(),
                       listening ? service_.ipUrl() : QStringLiteral("https://127.0.0.1:1/ip"),
                       service_.siteUrl()});
        api.setToken(api_->token());
        api.setTimeout(SHORT_TIMEOUT_MS);
        LogCapture log;
        IpGettingResult result;
        if (asynchronous) {
            bool answered = false;
            api.receiveIpAsync([&](const IpGettingResult& got) {
                result = got;
                answered = true;
            });
            QTRY_VERIFY_WITH_TIMEOUT(answered, 10000);
        } else {
            result = api.receiveIp();
        }
        QVERIFY(result.code != 0);
        // The reply's remaining signals are delivered before the client goes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY2(log.count(QStringLiteral("Internal problem")) == 0, qPrintable(log.dump()));
        QVERIFY2(log.count(QtWarningMsg, QStringLiteral("/ip/json")) >= 1, qPrintable(log.dump()));
    }

    // The service client's debug lines are off unless QT_LOGGING_RULES switches them on. The
    // rules are read at start-up, so each row runs a request in a fresh copy of this test.
    void debugLinesFollowTheLoggingRules_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<bool>("shown");
        QTest::newRow("default") << QString() << false;
        QTest::newRow("service client on") << QString("korvane.api.debug=true") << true;
        QTest::newRow("all of ours on") << QString("korvane.*.debug=true") << true;
        QTest::newRow("another category on") << QString("korvane.gui.debug=true") << false;
    }
    void debugLinesFollowTheLoggingRules()
    {
        QFETCH(QString, rules);
        QFETCH(bool, shown);
        if (qEnvironmentVariableIsSet("KORVANE_LOG_PROBE")) {
            // The inner copy: one request that fails, which writes every kind of debug line.
            ServerApi api({service_.apiUrl(), "https://127.0.0.1:1/ip", service_.siteUrl()});
            api.setToken(api_->token());
            QVERIFY(api.receiveIp().code != 0);
            return;
        }
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KORVANE_LOG_PROBE", "1");
        env.remove("QT_LOGGING_RULES");
        if (!rules.isEmpty())
            env.insert("QT_LOGGING_RULES", rules);
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("debugLinesFollowTheLoggingRules:default")});
        QVERIFY(probe.waitForFinished(60000));
        const QByteArray output = probe.readAll();
        QVERIFY2(probe.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestServerApi::debugLinesFollowTheLoggingRules"),
                 output.constData());
        for (const char* line : {"reequest", "!!!!!"})
            QVERIFY2(output.contains(line) == shown, output.constData());
    }

    // --- the status rule --------------------------------------------------------------

    void replyStatus_data()
    {
        QTest::addColumn<QJsonObject>("override");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("data") << reply(200, R"({"ip":"1.2.3.4"})") << 0 << QString("");
        QTest::newRow("error only") << reply(200, R"({"error":"nope"})") << 1 << QString("");
        QTest::newRow("error and message")
            << reply(200, R"({"error":"x","message":"Bad thing"})") << 1 << QString("Bad thing");
        QTest::newRow("message beside data")
            << reply(200, R"({"message":"Heads up","ip":"1.2.3.4"})") << 1 << QString("Heads up");
        QTest::newRow("message not text")
            << reply(200, R"({"error":"x","message":5})") << 1 << QString("");
        QTest::newRow("empty") << reply(200, "") << 2 << QString("No Internet");
        QTest::newRow("not JSON") << reply(200, "hello <b>") << 4 << QString("hello <b>");
        QTest::newRow("cut JSON") << reply(200, "{\"ip\": \"1.2") << 4 << QString("{\"ip\": \"1.2");
        QTest::newRow("array") << reply(200, "[1,2]") << 4 << QString("[1,2]");
        QTest::newRow("scalar") << reply(200, "3") << 4 << QString("3");
        QTest::newRow("HTTP 500 JSON") << reply(500, R"({"error":"down","message":"Service down"})")
                                       << 1 << QString("Service down");
        QTest::newRow("HTTP 500 text")
            << reply(500, "Internal Server Error") << 4 << QString("Internal Server Error");
        QTest::newRow("HTTP 404 empty") << reply(404, "") << 2 << QString("No Internet");
        QTest::newRow("HTTP 401 plain JSON")
            << reply(401, R"({"ip":"9.9.9.9"})") << 0 << QString("");
        QTest::newRow("long text") << reply(200, QString(5000, 'x')) << 4 << QString(200, 'x');
        QTest::newRow("closed") << QJsonObject{{"close", true}} << 2 << QString("No Internet");
    }
    void replyStatus()
    {
        QFETCH(QJsonObject, override);
        QFETCH(int, code);
        QFETCH(QString, message);
        QVERIFY(service_.overrideReply("/ip/json", override));
        const IpGettingResult result = api_->receiveIp();
        QCOMPARE(result.code, code);
        QCOMPARE(result.message, message);
        if (code != 0)
            QVERIFY(result.ip.isEmpty() && !result.isProtected);
    }

    // A reply that never ends, and a good one that would come a minute late, both end at the
    // timeout as "No Internet": had the timeout been ignored, the late one would be taken.
    void neverEndingReply_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("reply");
        const QJsonObject never{{"hang", true}};
        const QJsonObject late{{"delay_ms", 60000}};
        for (const char* path : {"/ip/json", "/user", "/hotspots", "/login"}) {
            QTest::addRow("%s, never ends", path) << QString(path) << never;
            QTest::addRow("%s, comes too late", path) << QString(path) << late;
        }
    }
    void neverEndingReply()
    {
        QFETCH(QString, path);
        QFETCH(QJsonObject, reply);
        QVERIFY(service_.overrideReply(path, reply));
        api_->setTimeout(SHORT_TIMEOUT_MS);
        QElapsedTimer elapsed;
        elapsed.start();
        RequestResult result;
        if (path == "/ip/json")
            result = api_->receiveIp();
        else if (path == "/user")
            result = api_->receiveAccountInfo();
        else if (path == "/hotspots")
            result = api_->receiveServerList();
        else
            result = api_->loginByEmail("a@b.test", "x");
        QCOMPARE(result.code, 2);
        QCOMPARE(result.message, QString("No Internet"));
        // A coarse timer may fire up to 5 % early.
        QVERIFY(elapsed.elapsed() >= SHORT_TIMEOUT_MS * 9 / 10);
    }

    void unknownAuthoritySendsNothing()
    {
        const QByteArray extraCa = qgetenv("KORVANE_EXTRA_CA");
        qunsetenv("KORVANE_EXTRA_CA");
        ServerApi untrusting;
        qputenv("KORVANE_EXTRA_CA", extraCa);
        const LoginResult login =
            untrusting.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
        QCOMPARE(login.code, 2);
        QCOMPARE(login.message, QString("No Internet"));
        QVERIFY(untrusting.token().isEmpty());
        untrusting.setToken(QStringLiteral("tok-not-for-strangers"));
        QCOMPARE(untrusting.receiveIp().code, 2);
        QVERIFY(untrusting.receiveFlagPicture("de", FlagPictureSize::Small).isEmpty());
        QCOMPARE(service_.requests().size(), 0);
    }

    // --- sign-in ----------------------------------------------------------------------

    void login_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QJsonObject>("override");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("token"); // "new", "kept" or "empty"
        const QString good = StandInService::DEMO_PASSWORD;
        QTest::newRow("demo account")
            << good << QJsonObject() << 0 << QString("") << QString("new");
        QTest::newRow("wrong password") << QString("nope") << QJsonObject() << 1
                                        << QString("invalid_user_credentials") << QString("kept");
        QTest::newRow("no token") << good << reply(200, R"({"data":{}})") << 0 << QString("")
                                  << QString("empty");
        QTest::newRow("data not object")
            << good << reply(200, R"({"data":"x"})") << 0 << QString("") << QString("empty");
        // A sign-in reply may carry a token: its text is never echoed into a message.
        QTest::newRow("not JSON") << good << reply(200, "token=abc") << 4 << QString("")
                                  << QString("kept");
        QTest::newRow("empty") << good << reply(200, "") << 2 << QString("No Internet")
                               << QString("kept");
    }
    void login()
    {
        QFETCH(QString, password);
        QFETCH(QJsonObject, override);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, token);
        if (!override.isEmpty())
            QVERIFY(service_.overrideReply("/login", override));
        const QString before = api_->token();
        const LoginResult result = api_->loginByEmail(StandInService::DEMO_EMAIL, password);
        QCOMPARE(result.code, code);
        QCOMPARE(result.message, message);
        if (token == "new") {
            QVERIFY(result.token.startsWith("tok-") && result.token != before);
            QCOMPARE(api_->token(), result.token);
        } else if (token == "kept") {
            QCOMPARE(api_->token(), before);
            QVERIFY(result.token.isEmpty());
        } else {
            QVERIFY(api_->token().isEmpty() && result.token.isEmpty());
        }
    }

    void loginByCode()
    {
        ServerApi api;
        QCOMPARE(api.loginByCode("wrong").code, 1);
        QVERIFY(api.token().isEmpty());
        const LoginResult result = api.loginByCode(StandInService::DEMO_AUTH_CODE);
        QCOMPARE(result.code, 0);
        QCOMPARE(api.token(), result.token);
        QCOMPARE(api.receiveIp().code, 0);
    }

    // --- public IP --------------------------------------------------------------------

    void publicIp_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<bool>("isProtected");
        QTest::addColumn<QString>("countryCode");
        QTest::newRow("exit address")
            << QString("") << QString("127.0.0.1") << true << QString("de");
        QTest::newRow("capitals")
            << QString(R"({"ip":"198.51.100.4","protected":false,"country_code":"NL"})")
            << QString("198.51.100.4") << false << QString("nl");
        QTest::newRow("protected not boolean") << QString(R"({"ip":"1.1.1.1","protected":"yes"})")
                                               << QString("1.1.1.1") << false << QString("");
        QTest::newRow("wrong types") << QString(R"({"ip":5,"protected":1,"country_code":[]})")
                                     << QString("") << false << QString("");
    }
    void publicIp()
    {
        QFETCH(QString, body);
        QFETCH(QString, ip);
        QFETCH(bool, isProtected);
        QFETCH(QString, countryCode);
        if (!body.isEmpty())
            QVERIFY(service_.overrideReply("/ip/json", reply(200, body)));
        const IpGettingResult result = api_->receiveIp();
        QCOMPARE(result.code, 0);
        QCOMPARE(result.ip, ip);
        QCOMPARE(result.isProtected, isProtected);
        QCOMPARE(result.countryCode, countryCode);
    }

    void publicIpAsync()
    {
        QVERIFY(service_.control({{"expire_tokens", true}}));
        IpGettingResult result;
        int calls = 0;
        api_->receiveIpAsync([&](const IpGettingResult& got) {
            result = got;
            ++calls;
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 20000);
        QCOMPARE(result.code, 0);
        QCOMPARE(result.ip, QString("127.0.0.1"));
        QCOMPARE(service_.requestedPaths(), QStringList({"/ip/json", "/refresh", "/ip/json"}));
    }

    void asyncReplyAfterClientIsGone()
    {
        int calls = 0;
        {
            ServerApi doomed;
            doomed.setToken(api_->token());
            doomed.receiveIpAsync([&calls](const IpGettingResult&) { ++calls; });
        }
        QTRY_VERIFY_WITH_TIMEOUT(service_.requestedPaths().contains("/ip/json"), 20000);
        // The late reply is delivered while this exchange waits; it must reach no one.
        QCOMPARE(api_->receiveIp().code, 0);
        QCOMPARE(calls, 0);
    }

    // The start-up asks for the public address several times within a second: while the way
    // out stays the same, one answer serves them. The checks that watch a tunnel always ask.
    void publicIpServedAgain_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("lookupsSent");
        QTest::addColumn<int>("lastCode");
        const int reuse = int(ServerApi::IP_REUSE_MS);
        const QString within = QStringLiteral("wait %1").arg(reuse - 1);
        const QString after = QStringLiteral("wait %1").arg(reuse);
        QTest::newRow("twice at once") << QStringList{"ip", "ip", "ip"} << 1 << 0;
        QTest::newRow("just within the time") << QStringList{"ip", within, "ip"} << 1 << 0;
        QTest::newRow("after the time") << QStringList{"ip", after, "ip"} << 2 << 0;
        QTest::newRow("clock went back") << QStringList{"ip", "wait -1", "ip"} << 2 << 0;
        QTest::newRow("way out changed") << QStringList{"ip", "path", "ip"} << 2 << 0;
        QTest::newRow("way out changed during the lookup")
            << QStringList{"ip, the way out changing meanwhile", "ip"} << 2 << 0;
        QTest::newRow("checks always ask") << QStringList{"check", "check"} << 2 << 0;
        QTest::newRow("a check's answer serves") << QStringList{"check", "ip"} << 1 << 0;
        QTest::newRow("a failure is not kept") << QStringList{"failing ip", "ip"} << 2 << 0;
        QTest::newRow("signed out") << QStringList{"ip", "sign out", "ip"} << 1 << 1;
    }
    void publicIpServedAgain()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, lookupsSent);
        QFETCH(int, lastCode);
        IpGettingResult last;
        for (const QString& step : steps) {
            if (step == QLatin1String("ip")) {
                last = api_->receiveIp();
            } else if (step == QLatin1String("check")) {
                last = api_->receiveIpWithin(5000);
            } else if (step.startsWith(QLatin1String("wait "))) {
                clockMs_ += step.mid(5).toLongLong();
            } else if (step == QLatin1String("path")) {
                api_->networkPathChanged();
            } else if (step == QLatin1String("failing ip")) {
                QVERIFY(service_.overrideReply("/ip/json", {{"status", 500}, {"times", 1}}));
                QVERIFY(api_->receiveIp().code != 0);
            } else if (step == QLatin1String("sign out")) {
                api_->setToken(QString());
            } else {
                QVERIFY(service_.overrideReply("/ip/json", {{"delay_ms", 300}, {"times", 1}}));
                QTimer::singleShot(50, [this] { api_->networkPathChanged(); });
                QCOMPARE(api_->receiveIp().code, 0);
            }
        }
        QCOMPARE(service_.requestedPaths().count("/ip/json"), lookupsSent);
        QCOMPARE(last.code, lastCode);
        if (lastCode == 0) {
            QCOMPARE(last.ip, QString("127.0.0.1"));
            QVERIFY(last.isProtected);
        }
    }

    // Requests made on the client's own thread share one connection until the way out changes;
    // a request made on another thread has a connection of its own.
    void connectionsAreShared_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("connections");
        QTest::newRow("one after another")
            << QStringList{"check", "account", "list", "version", "check"} << 1;
        QTest::newRow("way out changed") << QStringList{"check", "path", "check", "check"} << 2;
        QTest::newRow("changed twice") << QStringList{"check", "path", "path", "check"} << 2;
        QTest::newRow("another thread") << QStringList{"check", "flag elsewhere", "check"} << 2;
    }
    void connectionsAreShared()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, connections);
        for (const QString& step : steps) {
            if (step == QLatin1String("check")) {
                QCOMPARE(api_->receiveIpWithin(5000).code, 0);
            } else if (step == QLatin1String("account")) {
                QCOMPARE(api_->receiveAccountInfo().code, 0);
            } else if (step == QLatin1String("list")) {
                QCOMPARE(api_->receiveServerList().code, 0);
            } else if (step == QLatin1String("version")) {
                QCOMPARE(api_->receiveLastVersion().code, 0);
            } else if (step == QLatin1String("path")) {
                api_->networkPathChanged();
            } else {
                QByteArray picture;
                std::thread([&] {
                    picture = api_->receiveFlagPicture("de", FlagPictureSize::Small);
                }).join();
                QVERIFY(!picture.isEmpty());
            }
        }
        QSet<int> seen;
        int resumed = 0;
        for (const QJsonObject& request : service_.requests()) {
            seen.insert(request.value("connection").toInt());
            resumed += request.value("tls_resumed").toBool() ? 1 : 0;
        }
        QCOMPARE(seen.size(), connections);
        QCOMPARE(resumed, 0);
    }

    // Requests sent ahead are answered together, each taken once by its call. An answer that
    // belongs to another token or way out, or that waited too long, is not taken, nor is one
    // taken by a tunnel's check: the call asks again.
    void sentAheadGoTogether_data()
    {
        QTest::addColumn<QString>("between");
        QTest::addColumn<int>("ipLookups");
        QTest::addColumn<int>("listRequests");
        QTest::addColumn<int>("accountRequests");
        QTest::newRow("taken") << "" << 1 << 1 << 1;
        // A new sign-in forgets the account, which the list asks for again.
        QTest::newRow("another token") << "sign in" << 2 << 2 << 2;
        QTest::newRow("way out changed") << "path" << 2 << 2 << 1;
        QTest::newRow("waited too long") << "late" << 2 << 2 << 1;
        QTest::newRow("tunnel check") << "check" << 2 << 1 << 1;
    }
    void sentAheadGoTogether()
    {
        QFETCH(QString, between);
        QFETCH(int, ipLookups);
        QFETCH(int, listRequests);
        QFETCH(int, accountRequests);
        // Held long enough that requests sent one after another could never meet; the account
        // comes last, so the others have arrived when it is taken.
        QVERIFY(service_.overrideReply("/user", {{"delay_ms", 2000}, {"times", 1}}));
        QVERIFY(service_.overrideReply("/ip/json", {{"delay_ms", 1000}, {"times", 1}}));
        QVERIFY(service_.overrideReply("/hotspots", {{"delay_ms", 1000}, {"times", 1}}));

        using Call = IServerApi::Call;
        api_->sendAhead({Call::AccountInfo, Call::Ip, Call::ServerList});
        QCOMPARE(api_->receiveAccountInfo().code, 0);
        if (between == QLatin1String("sign in"))
            signIn(*api_);
        else if (between == QLatin1String("path"))
            api_->networkPathChanged();
        else if (between == QLatin1String("late"))
            clockMs_ += ServerApi::AHEAD_KEEP_MS;
        const IpGettingResult ip =
            between == QLatin1String("check") ? api_->receiveIpWithin(5000) : api_->receiveIp();
        QCOMPARE(ip.code, 0);
        QCOMPARE(ip.ip, QString("127.0.0.1"));
        QCOMPARE(api_->receiveServerList().code, 0);

        const QStringList paths = service_.requestedPaths();
        QCOMPARE(paths.count("/user"), accountRequests);
        QCOMPARE(paths.count("/ip/json"), ipLookups);
        QCOMPARE(paths.count("/hotspots"), listRequests);
        // Earlier cases' hanging requests stay in flight: only the growth over the first three
        // counts.
        QList<int> inFlight;
        for (const QJsonObject& request : service_.requests().mid(0, 3))
            inFlight << request.value("in_flight").toInt();
        std::sort(inFlight.begin(), inFlight.end());
        QCOMPARE(inFlight.last() - inFlight.first() + 1, 3);
    }

    // Nothing is sent ahead for an answer at hand, nor without a token.
    void nothingSentAheadForWhatIsAtHand()
    {
        using Call = IServerApi::Call;
        QCOMPARE(api_->receiveServerList().code, 0);
        QCOMPARE(api_->receiveIp().code, 0);
        api_->sendAhead({Call::Ip, Call::ServerList});
        ServerApi signedOut;
        signedOut.sendAhead({Call::AccountInfo, Call::Ip, Call::ServerList});
        QCOMPARE(signedOut.receiveAccountInfo().code, 1);
        QCOMPARE(api_->receiveServerList().code, 0);
        QCOMPARE(service_.requestedPaths(), QStringList({"/hotspots", "/user", "/ip/json"}));
    }

    // The recommended list's request follows the address: at once when the address is at hand,
    // else as soon as the answer of the lookup sent ahead arrives, before any call takes it;
    // after a failed lookup nothing is sent. Its call takes it once.
    void recommendedListFollowsTheAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("ipLookups");
        QTest::addColumn<bool>("sentAhead");
        QTest::newRow("at hand") << "at hand" << 1 << true;
        QTest::newRow("looked up ahead") << "ahead" << 1 << true;
        QTest::newRow("lookup failed") << "failed" << 1 << false;
    }
    void recommendedListFollowsTheAddress()
    {
        QFETCH(QString, address);
        QFETCH(int, ipLookups);
        QFETCH(bool, sentAhead);
        if (address == QLatin1String("at hand"))
            QCOMPARE(api_->receiveIp().code, 0);
        const QJsonObject lookup = address == QLatin1String("failed")
                                       ? QJsonObject{{"status", 500}, {"times", 1}}
                                       : QJsonObject{{"delay_ms", 300}, {"times", 1}};
        QVERIFY(service_.overrideReply("/ip/json", lookup));

        using Call = IServerApi::Call;
        api_->sendAhead({Call::Ip, Call::RecommendedList});
        const IpGettingResult ip = api_->receiveIp();
        QCOMPARE(ip.code == 0, sentAhead);
        QCOMPARE(service_.requestedPaths().count("/ip/json"), ipLookups);
        if (sentAhead)
            QTRY_VERIFY_WITH_TIMEOUT(service_.requestedPaths().contains("/hotspots/recommended"),
                                     20000);
        else
            QVERIFY(!service_.requestedPaths().contains("/hotspots/recommended"));

        QCOMPARE(api_->receiveRecommendedServerList(QStringLiteral("127.0.0.1")).code, 0);
        QCOMPARE(service_.requestedPaths().count("/hotspots/recommended"), 1);
    }

    // A change of the way out while an asynchronous lookup is under way leaves that lookup to
    // end as it would; its answer, from the old way, is not served again.
    void asyncLookupOutlivesAChangeOfWay()
    {
        QVERIFY(service_.overrideReply("/ip/json", {{"delay_ms", 300}, {"times", 1}}));
        int calls = 0;
        IpGettingResult result;
        api_->receiveIpAsync([&](const IpGettingResult& got) {
            result = got;
            ++calls;
        });
        QTRY_VERIFY_WITH_TIMEOUT(service_.requestedPaths().contains("/ip/json"), 20000);
        api_->networkPathChanged();
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 20000);
        QCOMPARE(result.code, 0);
        QCOMPARE(api_->receiveIp().code, 0);
        QCOMPARE(service_.requestedPaths(), QStringList({"/ip/json", "/ip/json"}));
    }

    // --- account ----------------------------------------------------------------------

    void accountFields()
    {
        const AccountInfoGettingResult account = api_->receiveAccountInfo();
        QCOMPARE(account.code, 0);
        QCOMPARE(account.email, QString(StandInService::DEMO_EMAIL));
        QVERIFY(account.isActive);
        QVERIFY(account.plan.isEmpty());
        QVERIFY(account.endsAt.isValid());
        QVERIFY2(account.daysLeft >= 29 && account.daysLeft <= 31,
                 qPrintable(QString::number(account.daysLeft)));
        QCOMPARE(account.userName, QString("demo-dialup"));
        QVERIFY(!account.password.isEmpty() && !account.sharedKey.isEmpty());
        QVERIFY(account.ca.startsWith("-----BEGIN CERTIFICATE-----"));
        QVERIFY(account.pbk.startsWith("-----BEGIN CERTIFICATE-----"));
        QVERIFY(account.prk.startsWith("-----BEGIN PRIVATE KEY-----"));
        QVERIFY(account.hasVPNData());
    }

    void accountEndsAt_data()
    {
        QTest::addColumn<QJsonObject>("endsAt");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("daysLeft");
        const QByteArray systemZone = QTimeZone::systemTimeZoneId();
        const QString local =
            QTimeZone(systemZone).isValid() ? QString::fromUtf8(systemZone) : QStringLiteral("UTC");
        QTest::newRow("today, late")
            << endsAt(dayText(0, "23:59:59.999999"), local) << true << qint64(0);
        QTest::newRow("tomorrow, midnight")
            << endsAt(dayText(1, "00:00:00.000000"), local) << true << qint64(1);
        QTest::newRow("in ten days")
            << endsAt(dayText(10, "12:00:00.500000"), local) << true << qint64(10);
        QTest::newRow("three days ago")
            << endsAt(dayText(-3, "12:00:00.000001"), local) << true << qint64(-3);
        QTest::newRow("no fraction") << endsAt(dayText(2, "08:00:00"), local) << true << qint64(2);
        QTest::newRow("unknown zone")
            << endsAt(dayText(5, "12:00:00.000000"), "Mars/Olympus") << false << qint64(0);
        QTest::newRow("unreadable date") << endsAt("next tuesday", local) << false << qint64(0);
        QTest::newRow("seven digits")
            << endsAt(dayText(5, "12:00:00.1234567"), local) << false << qint64(0);
        QTest::newRow("absent") << QJsonObject() << false << qint64(0);
    }
    void accountEndsAt()
    {
        QFETCH(QJsonObject, endsAt);
        QFETCH(bool, valid);
        QFETCH(qint64, daysLeft);
        QVERIFY(service_.overrideReply("/user", reply(200, accountBody(endsAt))));
        const AccountInfoGettingResult account = api_->receiveAccountInfo();
        QCOMPARE(account.code, 0);
        QCOMPARE(account.endsAt.isValid(), valid);
        QCOMPARE(account.daysLeft, daysLeft);
    }

    void endsAtKeepsTheWrittenClockTime()
    {
        const QDateTime end =
            korvane::extractAccountEndTime(endsAt("2030-01-02 03:04:05.678901", "Asia/Tokyo"));
        QCOMPARE(end.date(), QDate(2030, 1, 2));
        QCOMPARE(end.time(), QTime(3, 4, 5, 678));
        QCOMPARE(end.timeZone().id(), QByteArray("Asia/Tokyo"));
        QCOMPARE(end.toUTC(), QDateTime(QDate(2030, 1, 1), QTime(18, 4, 5, 678), Qt::UTC));
    }

    void accountCache_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("requests");
        const QJsonObject later = endsAt(dayText(10, "12:00:00.000000"), "UTC");
        QTest::newRow("active, days left, VPN data") << accountBody(later) << 1;
        QTest::newRow("no days left")
            << accountBody(endsAt(dayText(-1, "12:00:00.000000"), "UTC")) << 2;
        QTest::newRow("inactive") << accountBody(later, false) << 2;
        QTest::newRow("no VPN data") << accountBody(later, true, false) << 2;
        QTest::newRow("service error") << QString(R"({"error":"x"})") << 2;
        QTest::newRow("unreadable") << QString("garbage") << 2;
    }
    void accountCache()
    {
        QFETCH(QString, body);
        QFETCH(int, requests);
        QVERIFY(service_.overrideReply("/user", reply(200, body)));
        api_->receiveAccountInfo();
        api_->receiveAccountInfo();
        QCOMPARE(service_.requestedPaths().count("/user"), requests);
    }

    void accountReplyIsNeverEchoed()
    {
        // The account reply carries the private key: an unreadable one is not shown back.
        QVERIFY(service_.overrideReply("/user", reply(200, "prk=-----BEGIN PRIVATE KEY-----")));
        const AccountInfoGettingResult account = api_->receiveAccountInfo();
        QCOMPARE(account.code, 4);
        QVERIFY(account.message.isEmpty());
    }

    void signInEmptiesAccountCache()
    {
        QCOMPARE(api_->receiveAccountInfo().code, 0);
        signIn(*api_);
        QCOMPARE(api_->receiveAccountInfo().code, 0);
        QCOMPARE(service_.requestedPaths(), QStringList({"/user", "/login", "/user"}));
    }

    // --- server lists -----------------------------------------------------------------

    void serverListFields()
    {
        const ServerListGettingResult list = api_->receiveServerList();
        QCOMPARE(list.code, 0);
        QCOMPARE(list.countries.size(), 4);
        QCOMPARE(list.countriesByCode.size(), 4);
        const CountryInformation germany = list.countriesByCode.value("de");
        QCOMPARE(germany.name, QString("Germany"));
        QVERIFY(germany.available);
        QCOMPARE(list.countries.value(germany.id).code, QString("de"));
        const QVector<VpnServerInformation> german = list.servers.value(germany.id);
        QCOMPARE(german.size(), 2);
        QCOMPARE(german[0].name, QString("de-1"));
        QCOMPARE(german[0].host, QString("127.0.1.1"));
        QCOMPARE(german[0].load, 12);
        QVERIFY(german[0].recommended && !german[1].recommended);
        QVERIFY(german[0].available && german[0].countryId == germany.id);
        QVERIFY(german[0].hasOvpnConfig);
        QCOMPARE(german[0].ovpnConfigUrl, service_.apiUrl() + "/ovpn/de-1");
        QVERIFY(german[0].hasCredentials);
        QCOMPARE(german[0].userName, QString("demo-dialup"));
        QVERIFY(!german[0].password.isEmpty() && !german[0].sharedKey.isEmpty());
        const VpnServerInformation dutch =
            list.servers.value(list.countriesByCode.value("nl").id).first();
        QCOMPARE(dutch.load, 99);
        const VpnServerInformation american =
            list.servers.value(list.countriesByCode.value("us").id).first();
        QVERIFY(!american.hasOvpnConfig);
        QVERIFY(american.ovpnConfigUrl.isEmpty());
        QCOMPARE(service_.requestedPaths(), QStringList({"/hotspots", "/user"}));
    }

    void recommendedListFields()
    {
        const ServerListGettingResult list = api_->receiveRecommendedServerList("127.0.0.1");
        QCOMPARE(list.code, 0);
        QStringList names;
        for (const auto& servers : list.servers)
            for (const auto& server : servers)
                names << server.name;
        names.sort();
        QCOMPARE(names, QStringList({"de-1", "nl-1"}));
    }

    void serverListShapes_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("countries");
        QTest::addColumn<QString>("lastName");
        const QString twice = R"({"data":[
            {"country":{"id":3,"code":"fr","name":"France"},"name":"a","load":1.5,
             "config":{"host":"h1"}},
            {"country":{"id":3,"code":"fr","name":"République"},"name":"b","config":{"host":"h2"}}]})";
        QTest::newRow("later country replaces") << twice << 0 << 1 << QString("République");
        QTest::newRow("data not array") << QString(R"({"data":{"a":1}})") << 0 << 0 << QString("");
        QTest::newRow("no data") << QString(R"({})") << 0 << 0 << QString("");
        QTest::newRow("service error")
            << QString(R"({"error":"x","message":"Later"})") << 1 << 0 << QString("");
    }
    void serverListShapes()
    {
        QFETCH(QString, body);
        QFETCH(int, code);
        QFETCH(int, countries);
        QFETCH(QString, lastName);
        QVERIFY(service_.overrideReply("/hotspots", reply(200, body)));
        const ServerListGettingResult list = api_->receiveServerList();
        QCOMPARE(list.code, code);
        QCOMPARE(list.countries.size(), countries);
        if (countries > 0) {
            QCOMPARE(list.countries.first().name, lastName);
            QCOMPARE(list.countriesByCode.value("fr").name, lastName);
            QCOMPARE(list.servers.value(3).size(), 2);
            QCOMPARE(list.servers.value(3).first().load, 1);
        }
    }

    void listWithoutAccountIsNotKept()
    {
        QVERIFY(service_.overrideReply("/user", reply(500, "down")));
        const ServerListGettingResult first = api_->receiveServerList();
        QCOMPARE(first.code, 0);
        QVERIFY(!first.servers.isEmpty());
        for (const auto& servers : first.servers)
            for (const auto& server : servers)
                QVERIFY(!server.hasCredentials && server.userName.isEmpty());
        api_->receiveServerList();
        QCOMPARE(service_.requestedPaths().count("/hotspots"), 2);
    }

    void listCacheAge_data()
    {
        QTest::addColumn<qint64>("laterMs");
        QTest::addColumn<int>("requests");
        QTest::newRow("10 s") << qint64(10000) << 1;
        QTest::newRow("just under 300 s") << qint64(299999) << 1;
        QTest::newRow("300 s") << qint64(300000) << 2;
        QTest::newRow("hours") << qint64(5 * 3600 * 1000) << 2;
    }
    void listCacheAge()
    {
        QFETCH(qint64, laterMs);
        QFETCH(int, requests);
        QCOMPARE(api_->receiveServerList().code, 0);
        clockMs_ += laterMs;
        QCOMPARE(api_->receiveServerList().code, 0);
        QCOMPARE(service_.requestedPaths().count("/hotspots"), requests);
    }

    void listCacheFailures_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QJsonObject>("failure");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("servers");
        QTest::newRow("no connection, stored") << true << QJsonObject{{"close", true}} << 0 << true;
        QTest::newRow("no connection, nothing stored")
            << false << QJsonObject{{"close", true}} << 2 << false;
        QTest::newRow("unreadable, stored") << true << reply(200, "<html>") << 0 << true;
        QTest::newRow("unreadable, nothing stored") << false << reply(200, "<html>") << 4 << false;
        QTest::newRow("service error, stored")
            << true << reply(503, R"({"error":"busy","message":"Busy"})") << 1 << false;
    }
    void listCacheFailures()
    {
        QFETCH(bool, stored);
        QFETCH(QJsonObject, failure);
        QFETCH(int, code);
        QFETCH(bool, servers);
        if (stored)
            QCOMPARE(api_->receiveServerList().code, 0);
        clockMs_ += 3 * 3600 * 1000;
        QVERIFY(service_.overrideReply("/hotspots", failure));
        const ServerListGettingResult list = api_->receiveServerList();
        QCOMPARE(list.code, code);
        QCOMPARE(!list.servers.isEmpty(), servers);
        // A failure is never kept: the next read asks the service again.
        QVERIFY(service_.control({{"clear_override", QJsonArray{"/hotspots"}}}));
        const int asked = service_.requestedPaths().count("/hotspots");
        QCOMPARE(api_->receiveServerList().code, 0);
        QCOMPARE(service_.requestedPaths().count("/hotspots"), asked + 1);
    }

    void recommendedCacheIgnoresAddress()
    {
        QCOMPARE(api_->receiveRecommendedServerList("198.51.100.1").code, 0);
        QCOMPARE(api_->receiveRecommendedServerList("198.51.100.2").code, 0);
        QCOMPARE(api_->receiveServerList().code, 0);
        QCOMPARE(service_.requestedPaths().count("/hotspots/recommended"), 1);
        QCOMPARE(service_.requestedPaths().count("/hotspots"), 1);
    }

    // --- version, OpenVPN configuration, reachability ---------------------------------

    void lastVersion_data()
    {
        QTest::addColumn<QJsonObject>("override");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("versionInt");
        QTest::newRow("service") << QJsonObject() << 0 << QString("1.2.3.10") << 12310;
        QTest::newRow("empty data") << reply(200, R"({"data":{}})") << 5 << QString("") << 0;
        QTest::newRow("error, no data")
            << reply(404, R"({"error":"none"})") << 5 << QString("") << 0;
        QTest::newRow("error beside data")
            << reply(200, R"({"error":"x","data":{"version":"9","version_int":9}})") << 0
            << QString("9") << 9;
        QTest::newRow("number as text")
            << reply(200, R"({"data":{"version_int":"12"}})") << 0 << QString("") << 0;
        QTest::newRow("fraction") << reply(200, R"({"data":{"version_int":12.5}})") << 0
                                  << QString("") << 0;
        QTest::newRow("empty") << reply(200, "") << 2 << QString("") << 0;
        QTest::newRow("not JSON") << reply(200, "nope") << 4 << QString("") << 0;
    }
    void lastVersion()
    {
        QFETCH(QJsonObject, override);
        QFETCH(int, code);
        QFETCH(QString, version);
        QFETCH(int, versionInt);
        if (!override.isEmpty())
            QVERIFY(service_.overrideReply("/versions/windows/ru", override));
        if (code == 5)
            QTest::ignoreMessage(QtCriticalMsg, "No update for current device");
        const LastVersionGettingResult result = api_->receiveLastVersion();
        QCOMPARE(result.code, code);
        QCOMPARE(result.version, version);
        QCOMPARE(result.versionInt, versionInt);
        if (code == 0 && override.isEmpty()) {
            QCOMPARE(result.url, service_.apiUrl() + "/downloads/korvane_1.2.3.10_amd64.deb");
            QVERIFY(!result.changelog.isEmpty());
        }
    }

    void openVpnConfig_data()
    {
        QTest::addColumn<QJsonObject>("override");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("config");
        QTest::newRow("service") << QJsonObject() << 0
                                 << QString("client\nremote 127.0.1.1 1194\nproto udp\ndev tun\n");
        QTest::newRow("refused") << reply(404, R"({"success":false,"message":"Gone"})") << 1
                                 << QString("");
        QTest::newRow("status rule only with success")
            << reply(200, R"({"error":"x","data":{"content":"c"}})") << 0 << QString("c");
        QTest::newRow("not JSON") << reply(200, "client\n") << 0 << QString("");
        QTest::newRow("empty") << reply(200, "") << 2 << QString("");
    }
    void openVpnConfig()
    {
        QFETCH(QJsonObject, override);
        QFETCH(int, code);
        QFETCH(QString, config);
        if (!override.isEmpty())
            QVERIFY(service_.overrideReply("/ovpn/de-1", override));
        const OpenVpnConfigGettingResult result =
            api_->receiveOpenVpnConfig(service_.apiUrl() + "/ovpn/de-1");
        QCOMPARE(result.code, code);
        QCOMPARE(result.config, config);
    }

    void reachability_data()
    {
        QTest::addColumn<QJsonObject>("override");
        QTest::addColumn<bool>("reachable");
        QTest::newRow("page") << QJsonObject() << true;
        QTest::newRow("error page") << reply(404, "missing") << true;
        QTest::newRow("no bytes") << reply(204, "") << false;
        QTest::newRow("closed") << QJsonObject{{"close", true}} << false;
        QTest::newRow("never answers") << QJsonObject{{"hang", true}} << false;
    }
    void reachability()
    {
        QFETCH(QJsonObject, override);
        QFETCH(bool, reachable);
        if (!override.isEmpty())
            QVERIFY(service_.overrideReply("/", override));
        api_->setTimeout(1500);
        QCOMPARE(api_->isThereInternet(), reachable);
        const QJsonObject probe = service_.requests().first();
        QCOMPARE(probe.value("listener").toString(), QString("http"));
        QVERIFY(StandInService::header(probe, "Authorization").isNull());
        QVERIFY(StandInService::header(probe, "Content-Type").isNull());
    }

    // The window asks before a connect, and the connect asks again: one probe serves both
    // while the way out stays the same.
    void reachabilityServedAgain_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("probesSent");
        const QString within = QStringLiteral("wait %1").arg(ServerApi::IP_REUSE_MS - 1);
        const QString after = QStringLiteral("wait %1").arg(ServerApi::IP_REUSE_MS);
        QTest::newRow("twice at once") << QStringList{"probe", "probe"} << 1;
        QTest::newRow("just within the time") << QStringList{"probe", within, "probe"} << 1;
        QTest::newRow("after the time") << QStringList{"probe", after, "probe"} << 2;
        QTest::newRow("clock went back") << QStringList{"probe", "wait -1", "probe"} << 2;
        QTest::newRow("way out changed") << QStringList{"probe", "path", "probe"} << 2;
        QTest::newRow("no answer is not kept") << QStringList{"failing probe", "probe"} << 2;
    }
    void reachabilityServedAgain()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, probesSent);
        for (const QString& step : steps) {
            if (step == QLatin1String("probe")) {
                QVERIFY(api_->isThereInternet());
            } else if (step == QLatin1String("failing probe")) {
                QVERIFY(service_.overrideReply("/", {{"status", 204}, {"body", ""}, {"times", 1}}));
                QVERIFY(!api_->isThereInternet());
            } else if (step == QLatin1String("path")) {
                api_->networkPathChanged();
            } else {
                clockMs_ += step.mid(5).toLongLong();
            }
        }
        QCOMPARE(service_.requestedPaths().count(QStringLiteral("/")), probesSent);
    }

    void reachabilityWithNobodyListening()
    {
        ServerApi api({service_.apiUrl(), service_.ipUrl(), "http://127.0.0.1:1"});
        QVERIFY(!api.isThereInternet());
    }

    // --- token expiry -----------------------------------------------------------------

    void tokenRefresh_data()
    {
        QTest::addColumn<QJsonObject>("control");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("refreshed");
        QTest::addColumn<bool>("loggedOut");
        QTest::newRow("refresh works")
            << QJsonObject{{"expire_tokens", true}}
            << QStringList{"/ip/json", "/refresh", "/ip/json"} << 0 << true << false;
        QTest::newRow("refresh fails") << QJsonObject{{"expire_tokens", true}, {"refresh", "fail"}}
                                       << QStringList{"/ip/json", "/refresh"} << 1 << false << true;
        QTest::newRow("refresh itself expired")
            << QJsonObject{{"expire_tokens", true}, {"refresh", "expired"}}
            << QStringList{"/ip/json", "/refresh"} << 1 << false << true;
        QTest::newRow("expired after refresh")
            << QJsonObject{{"expire_tokens", true}, {"refreshed_tokens", "expired"}}
            << QStringList{"/ip/json", "/refresh", "/ip/json"} << 1 << true << true;
    }
    void tokenRefresh()
    {
        QFETCH(QJsonObject, control);
        QFETCH(QStringList, paths);
        QFETCH(int, code);
        QFETCH(bool, refreshed);
        QFETCH(bool, loggedOut);
        QStringList stored;
        api_->setTokenRefreshedHandler([&](const QString& token) { stored << token; });
        QSignalSpy logouts(&api_->logoutBroadcaster(), &LogoutBroadcaster::needLogout);
        const QString before = api_->token();
        QVERIFY(service_.control(control));

        QCOMPARE(api_->receiveIp().code, code);
        QCOMPARE(service_.requestedPaths(), paths);
        QCOMPARE(api_->token() != before, refreshed);
        QCOMPARE(stored, refreshed ? QStringList{api_->token()} : QStringList());
        QCOMPARE(logouts.size(), loggedOut ? 1 : 0);
        if (loggedOut)
            QCOMPARE(logouts.first().first().toString(), LOGOUT_KEY);

        // Logged out stays logged out: no further refresh, no second broadcast. The lookup
        // comes when a kept answer would no longer be served.
        clockMs_ += ServerApi::IP_REUSE_MS;
        api_->receiveIp();
        QCOMPARE(service_.requestedPaths(), paths + QStringList{"/ip/json"});
        QCOMPARE(logouts.size(), loggedOut ? 1 : 0);
    }

    void newSignInRefreshesAgain()
    {
        QVERIFY(service_.control({{"expire_tokens", true}, {"refresh", "fail"}}));
        QCOMPARE(api_->receiveAccountInfo().code, 1);
        QVERIFY(service_.control({{"expire_tokens", true}, {"refresh", "ok"}}));
        api_->setToken(api_->token());
        QCOMPARE(api_->receiveIp().code, 0);
        QCOMPARE(service_.requestedPaths(),
                 QStringList({"/user", "/refresh", "/ip/json", "/refresh", "/ip/json"}));
    }

    void logoutTextFollowsCurrentLanguage()
    {
        OneKeyTranslator translator(QStringLiteral("Bitte erneut anmelden"));
        QCoreApplication::installTranslator(&translator);
        QSignalSpy logouts(&api_->logoutBroadcaster(), &LogoutBroadcaster::needLogout);
        QVERIFY(service_.control({{"expire_tokens", true}, {"refresh", "fail"}}));
        api_->receiveIp();
        QCoreApplication::removeTranslator(&translator);
        QCOMPARE(logouts.size(), 1);
        QCOMPARE(logouts.first().first().toString(), QString("Bitte erneut anmelden"));
    }

    // --- the stand-in service's own options ------------------------------------------

    void standInServesGivenMaterialAndServers()
    {
        // Material and list as the lab hands them over: files in a directory of their own.
        QTemporaryDir lab;
        QVERIFY(lab.isValid());
        const QString made = service_.stateDir();
        QVERIFY(QFile::copy(made + "/vpn-ca.pem", lab.filePath("ca.pem")));
        QVERIFY(QFile::copy(made + "/vpn-client.pem", lab.filePath("client.crt")));
        QVERIFY(QFile::copy(made + "/vpn-client.key", lab.filePath("client.key")));
        QFile dialup(lab.filePath("dialup.json"));
        QVERIFY(dialup.open(QIODevice::WriteOnly));
        dialup.write(R"({"user": "lab-user", "password": "lab-pass", "shared_key": "lab-psk"})");
        dialup.close();
        QFile servers(lab.filePath("servers.json"));
        QVERIFY(servers.open(QIODevice::WriteOnly));
        servers.write(R"([{"country_code": "se", "country_name": "Sweden", "name": "se-1",
                           "host": "198.18.0.10", "load": 3, "recommended": true}])");
        servers.close();

        StandInService labService({"--vpn-material", lab.path(), "--servers",
                                   lab.filePath("servers.json"), "--cert-name", "localhost"});
        QVERIFY2(labService.start(), qPrintable(labService.errorString()));
        const QByteArray extraCa = qgetenv("KORVANE_EXTRA_CA");
        qputenv("KORVANE_EXTRA_CA", labService.caPath().toUtf8());
        ServerApi api({labService.apiUrl(), labService.ipUrl(), labService.siteUrl()});
        qputenv("KORVANE_EXTRA_CA", extraCa);
        signIn(api);

        const AccountInfoGettingResult account = api.receiveAccountInfo();
        QCOMPARE(account.code, 0);
        QFile key(lab.filePath("client.key"));
        QVERIFY(key.open(QIODevice::ReadOnly));
        QCOMPARE(account.prk, QString::fromUtf8(key.readAll()));
        QCOMPARE(account.userName, QString("lab-user"));
        QCOMPARE(account.sharedKey, QString("lab-psk"));
        const ServerListGettingResult list = api.receiveServerList();
        QCOMPARE(list.code, 0);
        QCOMPARE(list.countriesByCode.keys(), QStringList{"se"});
        QCOMPARE(list.servers.first().first().host, QString("198.18.0.10"));
        QVERIFY(api.isThereInternet());
        QVERIFY2(labService.stop(), "the stand-in did not end cleanly on SIGTERM");
    }

    // --- the rest of the interface ----------------------------------------------------

    void cloneNeedsSharedOwner()
    {
        QVERIFY(!api_->clone());
        auto shared = std::make_shared<ServerApi>();
        QCOMPARE(shared->clone().get(), static_cast<IServerApi*>(shared.get()));
    }

    void runPermissions()
    {
        using Getter = bool (*)();
        using Setter = void (*)(bool);
        const QVector<QPair<Getter, Setter>> permissions = {
            {&ServerApi::isKillswitchAllowed, &ServerApi::setIsKillswitchAllowed},
            {&ServerApi::isOpenVpnAllowed, &ServerApi::setIsOpenVpnAllowed},
            {&ServerApi::isL2tpAllowed, &ServerApi::setIsL2tpAllowed},
            {&ServerApi::isPptpAllowed, &ServerApi::setIsPptpAllowed},
            {&ServerApi::isIKEv2Allowed, &ServerApi::setIsIKEv2Allowed}};
        for (const auto& permission : permissions)
            QVERIFY(permission.first());
        for (int cleared = 0; cleared < permissions.size(); ++cleared) {
            permissions[cleared].second(false);
            for (int i = 0; i < permissions.size(); ++i)
                QCOMPARE(permissions[i].first(), i != cleared);
            permissions[cleared].second(true);
        }
    }
};

QTEST_GUILESS_MAIN(TestServerApi)
#include "test_server_api.moc"
