// IKEv2 through the connection chain in the lab: the real platform dials the lab's responder
// through a charon of its own (the helper's, as the user) with the account the stand-in service
// hands out, beside the user's own charon in the client namespace.

#include "connection_chain.h"
#include "kill_switcher.h"
#include "server_api.h"
#include "settings.h"
#include "support/helper_session.h"
#include "support/netns_fixture.h"
#include "support/process_facts.h"
#include "support/program_run.h"
#include "windows_platform.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace korvane;

namespace {

const QString entry = QStringLiteral("KORVANE IKEv2");
const QString ours = QStringLiteral("korvane:KORVANE IKEv2");
const QString foreign = QStringLiteral("kv-foreign");

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

/// Output of a short command run in this namespace; empty when it failed.
QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished(1000);
        return QString();
    }
    return QString::fromUtf8(p.readAll());
}

/// The lab's values, from its env file.
QMap<QString, QString> labValues()
{
    QMap<QString, QString> values;
    QFile f(env("KORVANE_LAB_ENV"));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromUtf8(line.left(eq)),
                              QString::fromUtf8(line.mid(eq + 1)));
        }
    }
    return values;
}

} // namespace

class TestIkev2Chain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void connectsThroughTheChainAndDisconnectsCleanly();
    void quitTakesTheProgramsTunnelDown();

private:
    /// swanctl on the user's charon, or on the charon whose socket `uri` names.
    QString swanctl(const QStringList& args, const QString& uri = {});
    QString sasOf(const QString& name) { return swanctl({"--list-sas", "--ike", name}); }
    /// Our connection's SAs on our charon in `folder`.
    QString ourSas(const QString& folder)
    {
        return swanctl({"--list-sas", "--ike", ours}, "unix://" + folder + "/charon.vici");
    }
    QString splitRoutes()
    {
        return run("ip", {"-4", "route", "show", "0.0.0.0/1"}) +
               run("ip", {"-4", "route", "show", "128.0.0.0/1"});
    }
    void loadForeignConnection();
    /// Neither our IKE SA nor its split routes nor the host route to the server are left.
    void verifyNoTunnelLeft(const QString& ourFolder);

    QMap<QString, QString> m_lab;
    QTemporaryDir m_dir;
    std::unique_ptr<test::HelperSession> m_session;
};

void TestIkev2Chain::initTestCase()
{
    const QString unavailable = env("KORVANE_IKEV2_LAB_UNAVAILABLE");
    if (!unavailable.isEmpty()) {
        if (env("KORVANE_REQUIRE_E2E") == QLatin1String("1"))
            QFAIL(qPrintable("the lab is required but cannot run: " + unavailable));
        QSKIP(qPrintable(unavailable));
    }
    // Only ever inside the lab's client namespace, never the one the run started in.
    const QString here = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
    const QString host = env("KORVANE_HOST_NETNS");
    QVERIFY2(!host.isEmpty() && !here.isEmpty() && !here.endsWith(host.mid(host.indexOf(':'))),
             "not inside a namespace of the lab");
    m_lab = labValues();
    QVERIFY2(!m_lab.value("KORVANE_LAB_USER_CHARON_VICI").isEmpty(),
             "the lab was brought up without IKEv2");
    QVERIFY(m_dir.isValid());
    // The run's settings folders, before their first use; the program is started from its copy.
    m_session = std::make_unique<test::HelperSession>();
    loadForeignConnection();
}

void TestIkev2Chain::cleanupTestCase()
{
    if (!m_lab.isEmpty())
        swanctl({"--terminate", "--ike", foreign, "--force", "--timeout", "5"});
}

QString TestIkev2Chain::swanctl(const QStringList& args, const QString& uri)
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("STRONGSWAN_CONF", m_lab.value("KORVANE_LAB_IKE_CLIENT_DIR") + "/strongswan.conf");
    e.insert("SWANCTL_DIR", m_lab.value("KORVANE_LAB_IKE_CLIENT_DIR") + "/swanctl");
    p.setProcessEnvironment(e);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("swanctl",
            args +
                QStringList{"--uri", uri.isEmpty()
                                         ? "unix://" + m_lab.value("KORVANE_LAB_USER_CHARON_VICI")
                                         : uri});
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(1000);
    }
    return QString::fromUtf8(p.readAll());
}

// Another program's connection on the user's own charon, to the same server, for the exit
// address only.
void TestIkev2Chain::loadForeignConnection()
{
    const QString conf = m_dir.filePath("foreign.conf");
    QFile f(conf);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(
        QStringLiteral("connections {\n %1 {\n  version = 2\n  remote_addrs = %2\n"
                       "  vips = 0.0.0.0\n  local {\n   auth = eap-mschapv2\n   eap_id = %3\n  }\n"
                       "  remote {\n   auth = pubkey\n   id = %2\n  }\n"
                       "  children {\n   %1 {\n    remote_ts = %4/32\n   }\n  }\n }\n}\n"
                       "secrets {\n eap-foreign {\n  id = %3\n  secret = \"%5\"\n }\n}\n")
            .arg(foreign, m_lab.value("KORVANE_LAB_VPN_ADDR"),
                 m_lab.value("KORVANE_LAB_OTHER_DIALUP_USER"), m_lab.value("KORVANE_LAB_EXIT_ADDR"),
                 m_lab.value("KORVANE_LAB_OTHER_DIALUP_PASSWORD"))
            .toUtf8());
    f.close();
    swanctl({"--load-conns", "--file", conf});
    swanctl({"--load-creds", "--noprompt", "--file", conf});
    swanctl({"--initiate", "--child", foreign, "--timeout", "15"});
    QVERIFY2(sasOf(foreign).contains("ESTABLISHED"), qPrintable(sasOf(foreign)));
}

void TestIkev2Chain::connectsThroughTheChainAndDisconnectsCleanly()
{
    auto api = std::make_shared<ServerApi>();
    QVERIFY(api->loginByEmail(m_lab.value("KORVANE_LAB_EMAIL"), m_lab.value("KORVANE_LAB_PASSWORD"))
                .code == 0);
    const ServerListGettingResult list = api->receiveServerList();
    QCOMPARE(list.code, 0);
    QVERIFY(!list.servers.isEmpty());
    const VpnServerInformation server = list.servers.first().first();
    QCOMPARE(server.host, m_lab.value("KORVANE_LAB_VPN_ADDR"));
    QVERIFY(server.hasCredentials);

    Settings settings;
    WindowsPlatform platform;
    KillSwitcher killSwitcher(*api, platform, settings, 10);
    ConnectionChain::Environment environment;
    environment.isIKEv2Allowed = [] { return true; };
    environment.isOpenVpnAllowed = [] { return false; };
    environment.isRunningAsAdministrator = [] {
        return WindowsPlatform::isRunningAsAdministrator();
    };
    environment.isRdpListening = [] { return false; };
    ConnectionChain::Timing timing;
    timing.asyncPollMs = 50;
    ConnectionChain chain(*api, platform, settings, killSwitcher, environment, timing);
    // Clearing our leftovers at start leaves the other program's tunnel up.
    QVERIFY(sasOf(foreign).contains("ESTABLISHED"));

    QVERIFY(chain.connect(server).success);
    QTRY_COMPARE_WITH_TIMEOUT(chain.mode(), ConnectionChain::Connected, 60000);
    const QString folder = env("KORVANE_CHARON_DIR");
    QVERIFY2(ourSas(folder).contains("ESTABLISHED"), qPrintable(ourSas(folder)));
    QVERIFY2(splitRoutes().contains("0.0.0.0/1") && splitRoutes().contains("128.0.0.0/1"),
             qPrintable(run("ip", {"route"})));
    const IpGettingResult through = api->receiveIp();
    QCOMPARE(through.code, 0);
    QVERIFY(through.isProtected);
    QCOMPARE(through.ip, m_lab.value("KORVANE_LAB_EXIT_ADDR"));

    QVERIFY(chain.disconnect().success);
    QTRY_COMPARE_WITH_TIMEOUT(chain.mode(), ConnectionChain::Disconnected, 20000);
    verifyNoTunnelLeft(folder);
    // The client's own network still carries it to the service, now unprotected.
    const IpGettingResult direct = api->receiveIp();
    QCOMPARE(direct.code, 0);
    QVERIFY(!direct.isProtected);
    QCOMPARE(direct.ip, m_lab.value("KORVANE_LAB_CLIENT_ADDR"));
}

void TestIkev2Chain::verifyNoTunnelLeft(const QString& ourFolder)
{
    QVERIFY2(!sasOf(entry).contains(entry), qPrintable(sasOf(entry)));
    // Our charon ends with our last entry.
    QTRY_VERIFY_WITH_TIMEOUT(!korvane::test::charonRunsIn(ourFolder), 5000);
    QVERIFY2(splitRoutes().trimmed().isEmpty(), qPrintable(splitRoutes()));
    // Nor does the host route that kept the server outside the tunnel.
    const QString serverRoute =
        run("ip", {"-4", "route", "show", m_lab.value("KORVANE_LAB_VPN_ADDR") + "/32"});
    QVERIFY2(serverRoute.trimmed().isEmpty(), qPrintable(serverRoute));
    QVERIFY2(sasOf(foreign).contains("ESTABLISHED"), qPrintable(sasOf(foreign)));
}

// The program itself, as the user with the helper (the run's private system bus), connected
// over IKEv2 on start, quits on SIGTERM without leaving its tunnel.
void TestIkev2Chain::quitTakesTheProgramsTunnelDown()
{
    const QString unavailable = test::HelperSession::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (test::e2eRequired())
            QFAIL(qPrintable(unavailable + " (KORVANE_REQUIRE_E2E=1)"));
        QSKIP(qPrintable(unavailable));
    }
    QVERIFY(m_session->isValid());
    QVERIFY(m_session->startHelper());
    QVERIFY(m_session->saveSignIn(true, ProtocolType::IKEv2));
    const QString user = test::HelperSession::allowedUid();
    QVERIFY(m_session->prepareUser(user));
    test::ProgramRun program;
    QVERIFY(m_session->startAs(program, user));
    QVERIFY2(program.log.waitFor(QStringLiteral("Connected to"), 90000),
             program.log.records().join('\n').constData());
    const QString folder = m_session->helperCharonFolder();
    QVERIFY2(ourSas(folder).contains("ESTABLISHED"), qPrintable(ourSas(folder)));
    QVERIFY(program.terminate());
    verifyNoTunnelLeft(folder);
    m_session->stopHelper();
}

QTEST_GUILESS_MAIN(TestIkev2Chain)
#include "test_ikev2_chain.moc"
