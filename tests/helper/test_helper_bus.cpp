// korvane-helper on a private system bus with the real polkitd (tools/sysbus), inside a network
// namespace of the test's own: callers as other users, hostile input, a second client, a client,
// the helper itself and the bus killed. The helper's resolver file is the test's own.

#include "os/helper/helper_protocol.h"
#include "os/linux/resolv_conf_file.h"
#include "support/netns_fixture.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>

namespace {

const QString helperName = QStringLiteral("com.korvane.Helper1");
/// A second VPN's tunnel device, of another user's.
const QString otherDevice = QStringLiteral("othervpn0");
/// The device the helper makes for its OpenVPN: the first of its names, in a namespace of the
/// test's own.
const QString ownDevice = QStringLiteral("korvtun0");
/// The local network, its router's resolver and this machine's address on it.
const QString lanDevice = QStringLiteral("lan0");
const QString lanPeer = QStringLiteral("lan1");
const QString lanResolver = QStringLiteral("198.18.1.1");
const QString lanAddress = QStringLiteral("198.18.1.2");
/// The whole tunnel must be gone this soon after its client left.
constexpr int departureBoundMs = 2000;

/// The resolver file before the tunnel's replaces it.
const QByteArray originalResolvers = "nameserver 198.18.1.1\n";
const QString tunnelResolver = QStringLiteral("198.18.53.1");
/// What a DHCP client writes over the resolver file while the tunnel is up.
const QByteArray dhcpResolvers = "# from DHCP\nnameserver 198.18.1.99\n";
/// How often the helper looks for such a rewrite here.
const QString resolverWatchMs = QStringLiteral("50");

const char pem[] = "-----BEGIN CERTIFICATE-----\nQUJDREVGR0g=\n-----END CERTIFICATE-----\n";

/// The program's own client configuration (UDP), with placeholder certificate blocks.
QString goodConfig()
{
    return QStringLiteral("client \ndev tun \nproto udp\nremote vpn.example.test 1194\n"
                          "resolv-retry infinite\nnobind\npersist-key\npersist-tun\n"
                          "remote-cert-tls server\ncomp-lzo\nverb 1\ntun-mtu 1500\n"
                          "ping 15\ncomp-lzo no\ncipher AES-256-CBC\n\n<ca>\n%1</ca>\n\n"
                          "<cert>\n%1</cert>\n\n<key>\n%1</key>\n")
        .arg(QLatin1String(pem));
}

QString run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(30000);
    return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
}

} // namespace

class TestHelperBus : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void refusesHostileCallers_data();
    void refusesHostileCallers();
    void authorizedUserCutsAndRestores();
    void lockdownOutlivesTheHelperAndTheBoot();
    void aCutEndsWithTheBoot();
    void secondClientIsRefusedUntilTheFirstLeaves();
    void departedClientTakesTunnelDown_data();
    void departedClientTakesTunnelDown();
    void killedHelperLeavesNothingBehind();
    void rewrittenResolversAreKept_data();
    void rewrittenResolversAreKept();
    void hostileServerDoesNotChooseTheDevice();
    void resolversOutsideTheTunnelAreRefused_data();
    void resolversOutsideTheTunnelAreRefused();
    void busStartsTheHelperOnTheFirstCall();
    void helperEndsWithItsBus();
    void unansweredPromptIsWithdrawn();
    void floodsLeaveTheHelperServing_data();
    void floodsLeaveTheHelperServing();

private:
    void startHelper(bool stuckOpenVpn = false);
    void stopHelper();
    /// One or more calls as `uid` (helper_call's arguments); its output lines.
    QStringList callAs(const QString& uid, const QStringList& arguments);
    /// A client that stays on the bus after its calls.
    QProcess* stayingClient(const QString& uid, const QStringList& arguments);
    /// The allowed user's client, staying after it put the connected state's policy in force
    /// (with the kill switch `armed` or not), started OpenVPN, laid a tunnel route and set the
    /// tunnel's resolvers.
    QProcess* connectedClient(bool armed = false);
    /// Waits until the connected client has made its last call.
    bool clientConnected(QProcess* client);
    /// The first `count` answers of a staying client (30 s at most).
    QStringList answers(QProcess* client, int count);
    /// A staying client of the allowed user whose OpenVPN has started, and then `calls`.
    QProcess* startedClient(const QStringList& calls);
    QString writeFile(const QString& name, const QString& text);
    /// A reboot as the firewall sees it: the table gone, then the boot's unit (the helper
    /// putting the store in force, with no bus) run; true when it ended well.
    bool bootsAgain()
    {
        run(QStringLiteral("nft"), {QStringLiteral("delete"), QStringLiteral("table"),
                                    QStringLiteral("inet"), QStringLiteral("korvane")});
        QProcess boot;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KORVANE_STATE_DIR"), m_work.path() + QStringLiteral("/state"));
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                   QStringLiteral("unix:path=/nonexistent"));
        boot.setProcessEnvironment(env);
        boot.start(QStringLiteral(KORVANE_BINARY_DIR "/helper/korvane-helper"),
                   {QStringLiteral("--apply-stored-firewall")});
        return boot.waitForFinished(10000) && boot.exitStatus() == QProcess::NormalExit &&
               boot.exitCode() == 0;
    }
    QString firewallStore() const { return m_work.path() + QStringLiteral("/state/firewall.json"); }
    /// The state the firewall's table was laid for; -1 when there is none.
    int firewallState()
    {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("korvane state (\\d)"))
                .match(run(QStringLiteral("nft"),
                           {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
                            QStringLiteral("korvane")}));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }
    bool isCut() { return firewallState() == int(korvane::os::TunnelState::Cut); }
    /// Rules of a tunnel's states (connecting, connected, re-establishing) are in force.
    bool hasGuard()
    {
        const int state = firewallState();
        return state >= int(korvane::os::TunnelState::Connecting) &&
               state <= int(korvane::os::TunnelState::Reestablishing);
    }
    /// A half of the default route, IPv4 or IPv6, through any device.
    bool hasTunnelRoute() { return !tunnelRoutes().isEmpty(); }
    QString tunnelRoutes()
    {
        QString halves;
        const QString routes =
            run(QStringLiteral("ip"), {QStringLiteral("-4"), QStringLiteral("route")}) +
            run(QStringLiteral("ip"), {QStringLiteral("-6"), QStringLiteral("route")});
        for (const QString& line : routes.split(QLatin1Char('\n'))) {
            if (line.contains(QLatin1String("/1 ")))
                halves += line + QLatin1Char('\n');
        }
        return halves;
    }
    bool hasDevice(const QString& name)
    {
        return QFileInfo::exists(QStringLiteral("/sys/class/net/") + name);
    }
    QByteArray resolvers() const
    {
        QFile file(resolvConf());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }
    QString resolvConf() const { return m_work.path() + QStringLiteral("/etc/resolv.conf"); }
    qint64 fakePid();
    bool fakeRuns();
    /// The upper half by default: it holds the tunnel's resolver.
    QString routeArgument(const QString& device,
                          const QString& half = QStringLiteral("128.0.0.0")) const;
    QString sessionRecord() const { return m_work.path() + QStringLiteral("/state/session.json"); }
    /// A test program beside this one, run as `uid`; ends with the test case.
    QProcess* startAs(const QString& uid, const QString& program, const QStringList& arguments);
    /// helper_flood as `uid` with these arguments.
    QProcess* flooder(const QString& uid, const QStringList& arguments);
    /// The helper's resident memory in KiB.
    qint64 helperMemoryKib() const;

    QTemporaryDir m_work{QStringLiteral("/tmp/korvane-helper-test.XXXXXX")};
    QString m_allowed;
    QString m_denied;
    QProcess* m_helper = nullptr;
    QList<QProcess*> m_clients;
};

void TestHelperBus::initTestCase()
{
    const QString reason = qEnvironmentVariable("KORVANE_SYSBUS_UNAVAILABLE");
    if (!reason.isEmpty()) {
        if (korvane::test::e2eRequired())
            QFAIL(qPrintable(reason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));
        QSKIP(qPrintable(reason));
    }
    // The helper cuts and routes for real: only ever inside the run's own namespace.
    QVERIFY2(!qEnvironmentVariable("KORVANE_NETNS").isEmpty(), "not inside a test namespace");
    korvane::test::assertNotHostNetns();
    QVERIFY(m_work.isValid());
    QFile::setPermissions(m_work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                             QFileDevice::ExeGroup);
    QVERIFY(QDir(m_work.path()).mkpath(QStringLiteral("fake")));
    QVERIFY(QDir(m_work.path()).mkpath(QStringLiteral("etc")));
    m_allowed = qEnvironmentVariable("KORVANE_TEST_ALLOWED_UID");
    m_denied = qEnvironmentVariable("KORVANE_TEST_DENIED_UID");
    QVERIFY(!m_allowed.isEmpty() && !m_denied.isEmpty());
}

void TestHelperBus::init()
{
    // A second VPN's tunnel device, owned by the denied user, and the local network.
    run(QStringLiteral("ip"),
        {QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"), otherDevice,
         QStringLiteral("mode"), QStringLiteral("tun"), QStringLiteral("user"), m_denied});
    run(QStringLiteral("ip"),
        {QStringLiteral("link"), QStringLiteral("set"), otherDevice, QStringLiteral("up")});
    run(QStringLiteral("ip"),
        {QStringLiteral("link"), QStringLiteral("add"), lanDevice, QStringLiteral("type"),
         QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), lanPeer});
    run(QStringLiteral("ip"),
        {QStringLiteral("link"), QStringLiteral("set"), lanPeer, QStringLiteral("up")});
    run(QStringLiteral("ip"),
        {QStringLiteral("address"), QStringLiteral("add"), lanAddress + QStringLiteral("/24"),
         QStringLiteral("dev"), lanDevice});
    run(QStringLiteral("ip"),
        {QStringLiteral("link"), QStringLiteral("set"), lanDevice, QStringLiteral("up")});
    QFile file(resolvConf());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(originalResolvers);
    file.close();
    startHelper();
}

void TestHelperBus::cleanup()
{
    for (QProcess* client : qAsConst(m_clients)) {
        client->kill();
        client->waitForFinished(5000);
        delete client;
    }
    m_clients.clear();
    stopHelper();
    if (fakeRuns())
        ::kill(pid_t(fakePid()), SIGKILL);
    QFile::remove(m_work.path() + QStringLiteral("/fake/pid"));
    run(QStringLiteral("nft"), {QStringLiteral("delete"), QStringLiteral("table"),
                                QStringLiteral("inet"), QStringLiteral("korvane")});
    run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), otherDevice});
    run(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("del"), lanDevice});
    QVERIFY2(!hasDevice(ownDevice), "the helper left its tunnel device behind");
    QDir(m_work.path() + QStringLiteral("/state")).removeRecursively();
}

void TestHelperBus::startHelper(bool stuckOpenVpn)
{
    m_helper = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVANE_FAKE_OPENVPN_DIR"), m_work.path() + QStringLiteral("/fake"));
    env.insert(QStringLiteral("KORVANE_FAKE_OPENVPN_IGNORE_TERM"),
               stuckOpenVpn ? QStringLiteral("1") : QStringLiteral("0"));
    // Every run's server claims the other VPN's device, as a certificate so named would.
    env.insert(QStringLiteral("KORVANE_FAKE_OPENVPN_CLAIM"), otherDevice);
    // The helper's own resolver file and records, never the machine's.
    env.insert(QStringLiteral("KORVANE_RESOLV_CONF"), resolvConf());
    env.insert(QStringLiteral("KORVANE_STATE_DIR"), m_work.path() + QStringLiteral("/state"));
    m_helper->setProcessEnvironment(env);
    m_helper->setProcessChannelMode(QProcess::ForwardedChannels);
    // As the unit runs it: the resolver file's folder read-only, the file itself writable.
    const QString sandbox =
        QStringLiteral("mount --bind \"$1\" \"$1\" && mount --bind \"$2\" \"$2\" && "
                       "mount -o remount,bind,ro \"$1\" && shift 2 && exec \"$@\"");
    m_helper->start(QStringLiteral("unshare"),
                    {QStringLiteral("--mount"), QStringLiteral("--propagation"),
                     QStringLiteral("private"), QStringLiteral("--"), QStringLiteral("sh"),
                     QStringLiteral("-c"), sandbox, QStringLiteral("sh"),
                     QFileInfo(resolvConf()).path(), resolvConf(),
                     QStringLiteral(KORVANE_BINARY_DIR "/helper/korvane-helper"),
                     QStringLiteral("--runtime-dir"), m_work.path() + QStringLiteral("/state"),
                     QStringLiteral("--openvpn"),
                     QStringLiteral(KORVANE_SOURCE_DIR "/tests/helper/fake_openvpn"),
                     QStringLiteral("--resolver-watch-ms"), resolverWatchMs});
    QVERIFY(m_helper->waitForStarted(5000));
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    QVERIFY(bus);
    QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(helperName).value(), 10000);
}

void TestHelperBus::stopHelper()
{
    if (!m_helper)
        return;
    m_helper->terminate();
    if (!m_helper->waitForFinished(10000))
        m_helper->kill();
    m_helper->waitForFinished(5000);
    delete m_helper;
    m_helper = nullptr;
}

QProcess* TestHelperBus::flooder(const QString& uid, const QStringList& arguments)
{
    return startAs(uid, QStringLiteral("helper_flood"), arguments);
}

qint64 TestHelperBus::helperMemoryKib() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(m_helper->processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QStringList TestHelperBus::callAs(const QString& uid, const QStringList& arguments)
{
    QProcess p;
    p.start(QStringLiteral("setpriv"),
            QStringList{QStringLiteral("--reuid=") + uid, QStringLiteral("--regid=") + uid,
                        QStringLiteral("--clear-groups"), QStringLiteral("--"),
                        QCoreApplication::applicationDirPath() + QStringLiteral("/helper_call")} +
                arguments);
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QProcess* TestHelperBus::startAs(const QString& uid, const QString& program,
                                 const QStringList& arguments)
{
    auto* p = new QProcess;
    m_clients << p;
    p->start(QStringLiteral("setpriv"),
             QStringList{QStringLiteral("--reuid=") + uid, QStringLiteral("--regid=") + uid,
                         QStringLiteral("--clear-groups"), QStringLiteral("--"),
                         QCoreApplication::applicationDirPath() + QLatin1Char('/') + program} +
                 arguments);
    return p;
}

QProcess* TestHelperBus::stayingClient(const QString& uid, const QStringList& arguments)
{
    return startAs(uid, QStringLiteral("helper_call"),
                   QStringList{QStringLiteral("--stay")} + arguments);
}

QProcess* TestHelperBus::connectedClient(bool armed)
{
    const QString config =
        QStringLiteral("s@") + writeFile(QStringLiteral("good.conf"), goodConfig());
    const QString policy = armed ? QStringLiteral("policy:2,1,0,0,198.18.0.2/1194/0,dns")
                                 : QStringLiteral("policy:2,0,0,0,dns");
    return stayingClient(
        m_allowed, {QStringLiteral("ApplyFirewall"), policy, QStringLiteral("--"),
                    QStringLiteral("StartOpenVpn"), config, QStringLiteral("--"),
                    QStringLiteral("await:Initialization Sequence Completed"), QStringLiteral("--"),
                    QStringLiteral("AddTunnelRoute"), routeArgument(ownDevice),
                    QStringLiteral("--"), QStringLiteral("UseTunnelResolvers"),
                    QStringLiteral("s:") + ownDevice, QStringLiteral("as:") + tunnelResolver});
}

QProcess* TestHelperBus::startedClient(const QStringList& calls)
{
    const QString config =
        QStringLiteral("s@") + writeFile(QStringLiteral("good.conf"), goodConfig());
    return stayingClient(m_allowed,
                         QStringList{QStringLiteral("StartOpenVpn"), config, QStringLiteral("--"),
                                     QStringLiteral("await:Initialization Sequence "
                                                    "Completed"),
                                     QStringLiteral("--")} +
                             calls);
}

QStringList TestHelperBus::answers(QProcess* client, int count)
{
    QStringList lines;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000 && lines.size() < count) {
        if (!client->canReadLine() && !client->waitForReadyRead(1000))
            continue;
        while (client->canReadLine() && lines.size() < count) {
            const QString line = QString::fromUtf8(client->readLine()).trimmed();
            if (line.startsWith(QLatin1String("reply")) || line.startsWith(QLatin1String("error")))
                lines << line;
        }
    }
    return lines;
}

bool TestHelperBus::clientConnected(QProcess* client)
{
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000 && said.count("reply") < 4 && !said.contains("error")) {
        client->waitForReadyRead(1000);
        said += client->readAll();
    }
    if (said.count("reply") == 4)
        return true;
    qWarning("client said: %s", said.constData());
    return false;
}

QString TestHelperBus::writeFile(const QString& name, const QString& text)
{
    const QString path = m_work.path() + QLatin1Char('/') + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text.toUtf8());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                        QFileDevice::ReadGroup);
    return path;
}

qint64 TestHelperBus::fakePid()
{
    QFile file(m_work.path() + QStringLiteral("/fake/pid"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

bool TestHelperBus::fakeRuns()
{
    const qint64 pid = fakePid();
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const QByteArray state = text.mid(text.lastIndexOf(')') + 2, 1);
    return state != "Z" && state != "X";
}

QString TestHelperBus::routeArgument(const QString& device, const QString& half) const
{
    // The device's index when the call is made: the helper's own exists only from its start.
    return QStringLiteral("route:%1,1,,@%2").arg(half, device);
}

void TestHelperBus::refusesHostileCallers_data()
{
    QTest::addColumn<bool>("allowedUser");
    QTest::addColumn<QStringList>("call");
    QTest::addColumn<QString>("answer");

    const QString notAuthorized = QStringLiteral("error com.korvane.Helper1.Error.NotAuthorized");
    const QString refused = QStringLiteral("error com.korvane.Helper1.Error.InvalidArgument");
    const QString config =
        QStringLiteral("s@") + writeFile(QStringLiteral("good.conf"), goodConfig());

    QTest::newRow("another user cuts the network")
        << false << QStringList{QStringLiteral("ApplyFirewall"), QStringLiteral("policy:4,1,0,0")}
        << notAuthorized;
    QTest::newRow("another user lifts lockdown")
        << false << QStringList{QStringLiteral("ResetFirewall")} << notAuthorized;
    QTest::newRow("another user starts OpenVPN")
        << false << QStringList{QStringLiteral("StartOpenVpn"), config} << notAuthorized;
    QTest::newRow("another user asks for authorization")
        << false << QStringList{QStringLiteral("Authorize")} << notAuthorized;
    QTest::newRow("configuration running a shell")
        << true
        << QStringList{QStringLiteral("StartOpenVpn"),
                       QStringLiteral("s@") +
                           writeFile(QStringLiteral("up.conf"),
                                     goodConfig() + QStringLiteral("up /bin/sh\n"))}
        << refused + QStringLiteral(" OpenVPN configuration refused: line 34: 'up' runs a program");
    QTest::newRow("configuration loading a plugin")
        << true
        << QStringList{QStringLiteral("StartOpenVpn"),
                       QStringLiteral("s@") +
                           writeFile(QStringLiteral("plugin.conf"),
                                     QStringLiteral("client\nplugin /tmp/evil.so\n") +
                                         goodConfig())}
        << refused +
               QStringLiteral(" OpenVPN configuration refused: line 2: 'plugin' runs a program");
    QTest::newRow("configuration opening a management port")
        << true
        << QStringList{QStringLiteral("StartOpenVpn"),
                       QStringLiteral("s@") +
                           writeFile(QStringLiteral("mgmt.conf"),
                                     QStringLiteral("management 127.0.0.1 7505\n") + goodConfig())}
        << refused +
               QStringLiteral(
                   " OpenVPN configuration refused: line 1: 'management' opens a control channel");
    // Settings that weaken the tunnel, appended to the program's own configuration.
    const auto weakened = [&](const char* name, const char* directive, const char* why) {
        QTest::newRow(name)
            << true
            << QStringList{QStringLiteral("StartOpenVpn"),
                           QStringLiteral("s@") +
                               writeFile(
                                   QString::fromLatin1(directive).section(QLatin1Char(' '), 0, 0) +
                                       QStringLiteral(".conf"),
                                   goodConfig() + QLatin1String(directive) + QLatin1Char('\n'))}
            << refused + QStringLiteral(" OpenVPN configuration refused: line 34: ") +
                   QLatin1String(why);
    };
    weakened("configuration without a cipher", "cipher none",
             "'cipher none' leaves the tunnel without encryption or integrity");
    weakened("configuration with TLS 1.0", "tls-version-min 1.0",
             "'tls-version-min' allows TLS below 1.2");
    weakened("configuration with compression", "comp-lzo yes",
             "'comp-lzo' compresses, which lets the tunnel's contents be guessed");
    weakened("configuration whose server is this machine", "remote 127.0.0.1 1194",
             "'remote' names this machine itself");
    QTest::newRow("dial-up host with a newline")
        << true
        << QStringList{QStringLiteral("IkeWriteEntry"), QStringLiteral("s:KORVANE"),
                       QStringLiteral("i:2"), QStringLiteral("s:vpn.example.test\nleftauth=psk"),
                       QStringLiteral("s:user")}
        << refused + QStringLiteral(
                         " Dial-up entry refused: the server is not a plain host name or address");
    QTest::newRow("route through loopback")
        << true
        << QStringList{QStringLiteral("AddTunnelRoute"), QStringLiteral("route:0.0.0.0,1,,1")}
        << refused + QStringLiteral(" Route refused: interface 1 is not a tunnel device of ours");
    // The other VPN's device is a tunnel device all the same: only the helper's own will do.
    const QString notOurs = refused + QStringLiteral(" Route refused: interface ");
    QTest::newRow("lower IPv6 half through another user's tunnel")
        << true << QStringList{QStringLiteral("AddTunnelRoute"), routeArgument(otherDevice, "::")}
        << notOurs;
    QTest::newRow("upper IPv6 half through another user's tunnel")
        << true
        << QStringList{QStringLiteral("AddTunnelRoute"), routeArgument(otherDevice, "8000::")}
        << notOurs;
    QTest::newRow("another user lays a route")
        << false << QStringList{QStringLiteral("AddTunnelRoute"), routeArgument(otherDevice)}
        << notAuthorized;
    QTest::newRow("route that is not the tunnel's")
        << true
        << QStringList{QStringLiteral("AddTunnelRoute"), QStringLiteral("route:10.0.0.0,8,,1")}
        << refused +
               QStringLiteral(
                   " Route refused: only the halves of the tunnel's default route may be laid");

    const QString noAddress =
        refused +
        QStringLiteral(" Firewall policy refused: an endpoint is not a plain unicast address");
    QTest::newRow("another user lays tunnel rules")
        << false << QStringList{QStringLiteral("ApplyFirewall"), QStringLiteral("policy:2,0,0,0")}
        << notAuthorized;
    QTest::newRow("endpoint with rule text")
        << true
        << QStringList{QStringLiteral("ApplyFirewall"),
                       QStringLiteral("policy:2,1,0,0,198.18.0.2 accept; flush ruleset/1194/0")}
        << noAddress;
    QTest::newRow("endpoint with a scope")
        << true
        << QStringList{QStringLiteral("ApplyFirewall"),
                       QStringLiteral("policy:2,1,0,0,fe80::1%lo/1194/0")}
        << noAddress;
    QTest::newRow("endpoint with an unknown transport")
        << true
        << QStringList{QStringLiteral("ApplyFirewall"),
                       QStringLiteral("policy:2,1,0,0,198.18.0.2/1194/7")}
        << noAddress;
    const QString deviceNotOurs =
        refused + QStringLiteral(" Firewall policy refused: the tunnel device: the device is not a "
                                 "tunnel device of ours");
    QTest::newRow("kill switch through the local network")
        << true
        << QStringList{QStringLiteral("ApplyFirewall"),
                       QStringLiteral("policy:2,1,0,0,198.18.0.2/1194/0,dev=") + lanDevice}
        << deviceNotOurs;
    QTest::newRow("kill switch through another user's tunnel")
        << true
        << QStringList{QStringLiteral("ApplyFirewall"),
                       QStringLiteral("policy:2,1,0,0,198.18.0.2/1194/0,dev=") + otherDevice}
        << deviceNotOurs;
    QTest::newRow("kill switch through a device name with a line break")
        << true
        << QStringList{QStringLiteral("ApplyFirewall"),
                       QStringLiteral("policy:2,1,0,0,198.18.0.2/1194/0,dev=") + otherDevice +
                           QLatin1Char('\n')}
        << refused + QStringLiteral(" Firewall policy refused: the tunnel device: the device is "
                                    "not a device name");
    QTest::newRow("endpoint without a port")
        << true
        << QStringList{QStringLiteral("ApplyFirewall"),
                       QStringLiteral("policy:2,1,0,0,198.18.0.2/0/0")}
        << refused + QStringLiteral(" Firewall policy refused: an endpoint has no port");
    // Bounded before polkit is asked: a caller polkit refuses is told the same.
    QTest::newRow("another user's oversized configuration")
        << false
        << QStringList{QStringLiteral("StartOpenVpn"),
                       QStringLiteral("s@") +
                           writeFile(QStringLiteral("huge.conf"),
                                     goodConfig() + QString(80 * 1024, QLatin1Char('#')))}
        << refused + QStringLiteral(" The call is larger than the helper takes");
    QTest::newRow("a file descriptor passed along")
        << true << QStringList{QStringLiteral("Authorize"), QStringLiteral("fd:stdin")}
        << QStringLiteral("error org.freedesktop.DBus.Error.AccessDenied");
    QTest::newRow("another user sets resolvers")
        << false
        << QStringList{QStringLiteral("UseTunnelResolvers"), QStringLiteral("s:") + otherDevice,
                       QStringLiteral("as:") + tunnelResolver}
        << notAuthorized;
    QTest::newRow("resolvers on a device the helper did not bring up")
        << true
        << QStringList{QStringLiteral("UseTunnelResolvers"), QStringLiteral("s:") + otherDevice,
                       QStringLiteral("as:") + tunnelResolver}
        << refused +
               QStringLiteral(" Resolvers refused: the device is not a tunnel device of ours");
    QTest::newRow("resolvers with a line of their own")
        << true
        << QStringList{QStringLiteral("UseTunnelResolvers"), QStringLiteral("s:korvtun0\noptions"),
                       QStringLiteral("as:198.18.53.1\nsearch evil")}
        << refused + QStringLiteral(" Resolvers refused: the device is not a device name");
}

void TestHelperBus::refusesHostileCallers()
{
    QFETCH(bool, allowedUser);
    QFETCH(QStringList, call);
    QFETCH(QString, answer);

    const QStringList lines = callAs(allowedUser ? m_allowed : m_denied, call);
    QVERIFY2(lines.value(0).startsWith(answer), qPrintable(lines.join(QLatin1Char('\n'))));
    // Nothing changed: no cut, no rules, no OpenVPN, no route, no resolvers, nothing on record.
    QVERIFY(!isCut());
    QVERIFY(!hasGuard());
    QVERIFY(!fakeRuns());
    QVERIFY(!hasTunnelRoute());
    QCOMPARE(resolvers(), originalResolvers);
    QVERIFY(!QFile::exists(sessionRecord()));
}

void TestHelperBus::authorizedUserCutsAndRestores()
{
    // Each pass answers the state in force before it: none, then the cut.
    QCOMPARE(callAs(m_allowed, {QStringLiteral("ApplyFirewall"), QStringLiteral("policy:4,1,0,0"),
                                QStringLiteral("--"), QStringLiteral("ApplyFirewall"),
                                QStringLiteral("policy:4,1,0,0")}),
             QStringList({QStringLiteral("reply true -1"), QStringLiteral("reply true 4")}));
    QVERIFY(isCut());
    QCOMPARE(callAs(m_allowed, {QStringLiteral("ResetFirewall"), QStringLiteral("--"),
                                QStringLiteral("ResetFirewall")}),
             QStringList({QStringLiteral("reply true 4"), QStringLiteral("reply false -1")}));
    QVERIFY(!isCut());
    QVERIFY(!QFile::exists(firewallStore()));
}

void TestHelperBus::aCutEndsWithTheBoot()
{
    QCOMPARE(callAs(m_allowed, {QStringLiteral("ApplyFirewall"), QStringLiteral("policy:4,1,0,0")}),
             QStringList{QStringLiteral("reply true -1")});
    QVERIFY(QFile::exists(firewallStore()));
    // The table gone as at a reboot; the boot's unit puts no cut back, and forgets it.
    QVERIFY(bootsAgain());
    QCOMPARE(firewallState(), -1);
    QVERIFY(!QFile::exists(firewallStore()));
}

void TestHelperBus::lockdownOutlivesTheHelperAndTheBoot()
{
    QCOMPARE(callAs(m_allowed, {QStringLiteral("ApplyFirewall"), QStringLiteral("policy:0,0,1,1")}),
             QStringList{QStringLiteral("reply true -1")});
    QCOMPARE(firewallState(), int(korvane::os::TunnelState::Disconnected));
    QVERIFY(QFile::exists(firewallStore()));

    // A killed helper, its table gone as after a reboot: the next one puts the block back first.
    ::kill(pid_t(m_helper->processId()), SIGKILL);
    QVERIFY(m_helper->waitForFinished(5000));
    delete m_helper;
    m_helper = nullptr;
    QCOMPARE(firewallState(), int(korvane::os::TunnelState::Disconnected));
    run(QStringLiteral("nft"), {QStringLiteral("delete"), QStringLiteral("table"),
                                QStringLiteral("inet"), QStringLiteral("korvane")});
    startHelper();
    QCOMPARE(firewallState(), int(korvane::os::TunnelState::Disconnected));
    QVERIFY(run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"),
                                        QStringLiteral("inet"), QStringLiteral("korvane")})
                .contains(QLatin1String("169.254.0.0/16")));

    // The boot's unit: the helper applies the store and ends, with no bus needed.
    QVERIFY(bootsAgain());
    QCOMPARE(firewallState(), int(korvane::os::TunnelState::Disconnected));

    // A client's departure keeps it; only switching it off lifts it.
    QProcess* client = connectedClient(true);
    QVERIFY(clientConnected(client));
    ::kill(pid_t(client->processId()), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(!fakeRuns(), departureBoundMs);
    QCOMPARE(callAs(m_allowed, {QStringLiteral("ApplyFirewall"), QStringLiteral("policy:0,0,1,0")})
                 .value(0)
                 .left(10),
             QStringLiteral("reply true"));
    QCOMPARE(firewallState(), int(korvane::os::TunnelState::Disconnected));
    QCOMPARE(callAs(m_allowed, {QStringLiteral("ApplyFirewall"), QStringLiteral("policy:0,0,0,0")}),
             QStringList{QStringLiteral("reply true 0")});
    QCOMPARE(firewallState(), -1);
    QVERIFY(!QFile::exists(firewallStore()));
}

void TestHelperBus::secondClientIsRefusedUntilTheFirstLeaves()
{
    QProcess* first = stayingClient(m_allowed, {QStringLiteral("Authorize")});
    QVERIFY(first->waitForReadyRead(30000));
    QCOMPARE(first->readLine().trimmed(), QByteArray("reply"));

    QCOMPARE(callAs(m_allowed, {QStringLiteral("ApplyFirewall"), QStringLiteral("policy:4,1,0,0")})
                 .value(0),
             QStringLiteral(
                 "error com.korvane.Helper1.Error.Busy Another client controls the VPN tunnel"));
    QVERIFY(!isCut());

    first->closeWriteChannel(); // the first client ends and leaves the bus
    QVERIFY(first->waitForFinished(10000));
    QTRY_COMPARE_WITH_TIMEOUT(callAs(m_allowed, {QStringLiteral("Authorize")}).value(0),
                              QStringLiteral("reply"), 5000);
}

void TestHelperBus::departedClientTakesTunnelDown_data()
{
    QTest::addColumn<bool>("armed");
    QTest::newRow("rules not armed") << false;
    QTest::newRow("kill switch armed") << true;
}

void TestHelperBus::departedClientTakesTunnelDown()
{
    QFETCH(bool, armed);
    QProcess* client = connectedClient(armed);
    QVERIFY(clientConnected(client));
    QVERIFY(fakeRuns());
    QVERIFY(hasTunnelRoute());
    QVERIFY(hasGuard());
    QCOMPARE(resolvers(), korvane::os::ResolvConfFile::render({QHostAddress(tunnelResolver)}));
    QVERIFY(QFile::exists(sessionRecord()));
    // OpenVPN got the configuration as it was sent, on standard input.
    QFile seen(m_work.path() + QStringLiteral("/fake/config"));
    QVERIFY(seen.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(seen.readAll()), goodConfig());

    QElapsedTimer sinceKill;
    ::kill(pid_t(client->processId()), SIGKILL);
    sinceKill.start();
    QTRY_VERIFY_WITH_TIMEOUT(!fakeRuns() && !hasTunnelRoute() && !hasDevice(ownDevice),
                             departureBoundMs);
    QVERIFY2(sinceKill.elapsed() <= departureBoundMs,
             qPrintable(QString::number(sinceKill.elapsed())));
    QVERIFY(!QFile::exists(sessionRecord()));
    QCOMPARE(resolvers(), originalResolvers);
    // Armed rules stay, like a cut: the interface's next start decides on them.
    QCOMPARE(hasGuard(), armed);
}

void TestHelperBus::killedHelperLeavesNothingBehind()
{
    stopHelper();
    startHelper(true); // its OpenVPN ignores SIGTERM, so it outlives a killed helper
    QProcess* client = connectedClient(true);
    QVERIFY(clientConnected(client));
    QVERIFY(fakeRuns());
    QVERIFY(client->state() == QProcess::Running);

    ::kill(pid_t(m_helper->processId()), SIGKILL);
    QVERIFY(m_helper->waitForFinished(5000));
    delete m_helper;
    m_helper = nullptr;
    // What the killed helper left: OpenVPN, the route, armed rules, the resolvers, its record.
    QVERIFY(fakeRuns());
    QVERIFY(hasTunnelRoute());
    QVERIFY(hasGuard());
    QVERIFY(resolvers() != originalResolvers);
    QVERIFY(QFile::exists(sessionRecord()));
    QVERIFY(hasDevice(ownDevice));

    startHelper();
    QVERIFY(!hasDevice(ownDevice));
    QVERIFY(!hasGuard());
    QCOMPARE(resolvers(), originalResolvers);
    QVERIFY(!fakeRuns());
    QVERIFY(!hasTunnelRoute());
    QVERIFY(!QFile::exists(sessionRecord()));
    QVERIFY(!QFile::exists(m_work.path() + QStringLiteral("/state/openvpn.json")));
}

void TestHelperBus::rewrittenResolversAreKept_data()
{
    QTest::addColumn<bool>("renamed");      // else written in place
    QTest::addColumn<bool>("helperKilled"); // else its client leaves
    QTest::newRow("written in place, the client leaves") << false << false;
    QTest::newRow("written in place, the helper is killed, the next one starts") << false << true;
    // Outside the helper's sandbox: its writable file goes with the rename, and the new one is
    // on the read-only folder. Here no service manager runs the writer unit that would reach it
    // (the booted system's test covers that): the new file stays, and the helper serves on.
    QTest::newRow("renamed over, out of the sandbox's reach, the client leaves") << true << false;
}

void TestHelperBus::rewrittenResolversAreKept()
{
    QFETCH(bool, renamed);
    QFETCH(bool, helperKilled);
    const QByteArray ours = korvane::os::ResolvConfFile::render({QHostAddress(tunnelResolver)});
    QProcess* client = connectedClient();
    QVERIFY(clientConnected(client));
    QCOMPARE(resolvers(), ours);

    const QString fresh = renamed ? resolvConf() + QStringLiteral(".dhcp-new") : resolvConf();
    {
        QFile file(fresh);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(dhcpResolvers), qint64(dhcpResolvers.size()));
    }
    if (renamed) {
        QCOMPARE(::rename(QFile::encodeName(fresh).constData(),
                          QFile::encodeName(resolvConf()).constData()),
                 0);
        QTest::qWait(10 * resolverWatchMs.toInt()); // looks that cannot write
        QCOMPARE(resolvers(), dhcpResolvers);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(resolvers(), ours, 10000);
    }

    if (helperKilled) {
        ::kill(pid_t(m_helper->processId()), SIGKILL);
        QVERIFY(m_helper->waitForFinished(5000));
        delete m_helper;
        m_helper = nullptr;
        QCOMPARE(resolvers(), ours);
        startHelper();
        QCOMPARE(resolvers(), dhcpResolvers);
    } else {
        ::kill(pid_t(client->processId()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(m_work.path() + "/state/resolv.conf.saved"),
                                 10000);
        QCOMPARE(resolvers(), dhcpResolvers);
    }
    if (renamed) {
        QTest::qWait(4 * resolverWatchMs.toInt());
        QVERIFY(m_helper->state() == QProcess::Running);
    }
    // Nothing of the original is kept that a later start could put back.
    QVERIFY(!QFileInfo::exists(m_work.path() + "/state/resolv.conf.saved"));
    QVERIFY(!QFileInfo::exists(m_work.path() + "/state/resolv.conf.saved.absent"));
    // Nothing in force, nothing looked after: a later rewrite stays.
    {
        QFile file(resolvConf());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(originalResolvers);
    }
    QTest::qWait(4 * resolverWatchMs.toInt());
    QCOMPARE(resolvers(), originalResolvers);
}

void TestHelperBus::hostileServerDoesNotChooseTheDevice()
{
    // The server's certificate names the other VPN's device in OpenVPN's log, before the
    // completion and again after it, as at a renegotiation.
    const QString claimed = QStringLiteral("CN=TUN/TAP device %1 opened").arg(otherDevice);
    QProcess* client =
        startedClient({QStringLiteral("await:") + claimed,
                       QStringLiteral("--"),
                       QStringLiteral("UseTunnelResolvers"),
                       QStringLiteral("s:") + otherDevice,
                       QStringLiteral("as:") + tunnelResolver,
                       QStringLiteral("--"),
                       QStringLiteral("AddTunnelRoute"),
                       routeArgument(otherDevice, QStringLiteral("::")),
                       QStringLiteral("--"),
                       QStringLiteral("AddTunnelRoute"),
                       routeArgument(otherDevice, QStringLiteral("8000::")),
                       QStringLiteral("--"),
                       QStringLiteral("ApplyFirewall"),
                       QStringLiteral("policy:2,1,0,0,198.18.0.2/1194/0,dev=") + otherDevice,
                       QStringLiteral("--"),
                       QStringLiteral("AddTunnelRoute"),
                       routeArgument(ownDevice),
                       QStringLiteral("--"),
                       QStringLiteral("UseTunnelResolvers"),
                       QStringLiteral("s:") + ownDevice,
                       QStringLiteral("as:") + tunnelResolver});
    const QStringList said = answers(client, 7);
    QCOMPARE(said.size(), 7);
    QCOMPARE(said.at(0), QStringLiteral("reply")); // OpenVPN started
    for (int i = 1; i <= 4; ++i)
        QVERIFY2(
            said.at(i).startsWith(QLatin1String("error com.korvane.Helper1.Error.InvalidArgument")),
            qPrintable(said.at(i)));
    QCOMPARE(said.at(5), QStringLiteral("reply"));
    QCOMPARE(said.at(6), QStringLiteral("reply"));
    // The helper named the device itself, and nothing goes through the other one.
    QVERIFY(hasDevice(ownDevice));
    QVERIFY2(!tunnelRoutes().contains(otherDevice), qPrintable(tunnelRoutes()));
    QVERIFY2(tunnelRoutes().contains(QStringLiteral("dev ") + ownDevice),
             qPrintable(tunnelRoutes()));
    QVERIFY(!hasGuard());
    QCOMPARE(resolvers(), korvane::os::ResolvConfFile::render({QHostAddress(tunnelResolver)}));
}

void TestHelperBus::resolversOutsideTheTunnelAreRefused_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("routed"); // the tunnel's routes are laid first
    QTest::newRow("the local network's resolver") << lanResolver << true;
    QTest::newRow("this machine's own address") << lanAddress << true;
    QTest::newRow("the tunnel's resolver before the tunnel's routes") << tunnelResolver << false;
}

void TestHelperBus::resolversOutsideTheTunnelAreRefused()
{
    QFETCH(QString, server);
    QFETCH(bool, routed);
    QStringList calls;
    if (routed)
        calls << QStringLiteral("AddTunnelRoute") << routeArgument(ownDevice)
              << QStringLiteral("--");
    calls << QStringLiteral("UseTunnelResolvers") << QStringLiteral("s:") + ownDevice
          << QStringLiteral("as:") + tunnelResolver + QLatin1Char(',') + server;
    const QStringList said = answers(startedClient(calls), routed ? 3 : 2);
    QCOMPARE(said.value(0), QStringLiteral("reply"));
    if (routed)
        QCOMPARE(said.value(1), QStringLiteral("reply"));
    QCOMPARE(said.value(routed ? 2 : 1),
             QStringLiteral(
                 "error com.korvane.Helper1.Error.InvalidArgument Resolvers refused: %1 is not "
                 "reached through the tunnel")
                 .arg(routed ? server : tunnelResolver));
    QCOMPARE(resolvers(), originalResolvers);
}

void TestHelperBus::busStartsTheHelperOnTheFirstCall()
{
    stopHelper();
    // The shipped activation file, pointed at this build's helper and the test's records and
    // resolver file (never the machine's).
    QFile shipped(QStringLiteral(KORVANE_BINARY_DIR "/helper/com.korvane.Helper1.service"));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(shipped.readAll()).split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.startsWith(QLatin1String("Exec=")))
            line = QStringLiteral("Exec=/usr/bin/env KORVANE_RESOLV_CONF=%1 "
                                  "KORVANE_STATE_DIR=%2 " KORVANE_BINARY_DIR
                                  "/helper/korvane-helper --runtime-dir %2")
                       .arg(resolvConf(), m_work.path() + QStringLiteral("/state"));
    }
    const QString activation = qEnvironmentVariable("KORVANE_SYSBUS_DIR") +
                               QStringLiteral("/services/com.korvane.Helper1.service");
    QFile file(activation);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lines.join(QLatin1Char('\n')).toUtf8());
    file.close();
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    QVERIFY(!bus->isServiceRegistered(helperName).value());

    QCOMPARE(callAs(m_allowed, {QStringLiteral("Authorize")}),
             QStringList{QStringLiteral("reply")});
    QVERIFY(bus->isServiceRegistered(helperName).value());
    const uint pid = bus->servicePid(helperName).value();
    QFile::remove(activation);
    QVERIFY(pid > 0);
    ::kill(pid_t(pid), SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!bus->isServiceRegistered(helperName).value(), 10000);
}

void TestHelperBus::helperEndsWithItsBus()
{
    // Run on a bus of its own (a CTest case of its own): the bus goes down for good here.
    if (!qEnvironmentVariableIsSet("KORVANE_TEST_BUS_MAY_END"))
        QSKIP("ends the bus; run as the case test_helper_bus_loss");
    QProcess* client = connectedClient(false);
    QVERIFY(clientConnected(client));
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    const uint daemon = bus->servicePid(QStringLiteral("org.freedesktop.DBus")).value();
    QVERIFY(daemon > 0);

    ::kill(pid_t(daemon), SIGKILL);
    QVERIFY2(m_helper->waitForFinished(departureBoundMs + 3000), "the helper outlived its bus");
    QCOMPARE(m_helper->exitStatus(), QProcess::NormalExit);
    delete m_helper;
    m_helper = nullptr;
    // Taken down as at a departure: the tunnel and its resolvers and rules.
    QVERIFY(!fakeRuns());
    QVERIFY(!hasTunnelRoute());
    QVERIFY(!hasGuard());
    QCOMPARE(resolvers(), originalResolvers);
    QVERIFY(!QFile::exists(sessionRecord()));
}

void TestHelperBus::unansweredPromptIsWithdrawn()
{
    // The denied user's password prompt stays unanswered while the caller makes 20 calls at once:
    // 16 wait for their authorization, and the rest are refused at once. The program stops
    // waiting after its command timeout; the helper gives up first, withdraws the prompt and
    // answers every call that waited.
    QProcess* caller = flooder(m_denied, {QStringLiteral("stalling-agent"),
                                          QStringLiteral("ResetFirewall"), QStringLiteral("20")});
    QVERIFY(caller->waitForFinished(30000));
    const QString said = QString::fromUtf8(caller->readAllStandardOutput());
    QVERIFY2(said.contains(QLatin1String("begin ")), qPrintable(said));
    QCOMPARE(said.count(QLatin1String(" error com.korvane.Helper1.Error.LimitsExceeded ")), 4);
    const QRegularExpression timedOut(
        QStringLiteral("answer (\\d+) error com.korvane.Helper1.Error.NotAuthorized .*in time"));
    auto answers = timedOut.globalMatch(said);
    int waitedOut = 0;
    while (answers.hasNext()) {
        const int ms = answers.next().captured(1).toInt();
        QVERIFY2(ms < korvane::helper::CallTimeouts().commandMs, qPrintable(said));
        ++waitedOut;
    }
    QVERIFY2(waitedOut == 16, qPrintable(said));
    QVERIFY2(said.contains(QLatin1String("cancel ")), qPrintable(said));
    QVERIFY(!isCut());
}

void TestHelperBus::floodsLeaveTheHelperServing_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("bytes");
    // Whether the allowed user's calls may wait past the program's patience while the bus itself
    // carries the flood: 600 MB go through the bus daemon at its own pace, and a call queues
    // behind what the daemon took in before it. The helper refuses none of them all the same.
    QTest::addColumn<bool>("busMayDelay");
    QTest::newRow("150,000 no-reply Authorize calls")
        << QStringLiteral("Authorize") << 150000 << 0 << false;
    QTest::newRow("twenty 30 MB calls")
        << QStringLiteral("StartOpenVpn") << 20 << 30 * 1024 * 1024 << true;
}

void TestHelperBus::floodsLeaveTheHelperServing()
{
    // Takes all of the machine's bus for a while: a CTest case of its own.
    if (!qEnvironmentVariableIsSet("KORVANE_TEST_FLOOD"))
        QSKIP("floods the bus; run as the case test_helper_flood");
    QFETCH(QString, method);
    QFETCH(int, count);
    QFETCH(int, bytes);
    QFETCH(bool, busMayDelay);
    QCOMPARE(callAs(m_allowed, {QStringLiteral("Authorize")}),
             QStringList{QStringLiteral("reply")});
    const qint64 before = helperMemoryKib();

    QProcess* flood = flooder(m_denied, {QStringLiteral("flood"), method, QString::number(count),
                                         QString::number(bytes)});
    // The allowed user's calls while the flood comes in and is dealt with, and once it is in.
    QProcess* probe = flooder(
        m_allowed, {QStringLiteral("probe"), QStringLiteral("Authorize"), QStringLiteral("250")});
    QVERIFY(flood->waitForReadyRead(240000));
    const QString sent = QString::fromUtf8(flood->readAllStandardOutput()).trimmed();
    QVERIFY2(sent.startsWith(QLatin1String("sent ")), qPrintable(sent));
    QTest::qWait(3000);
    probe->closeWriteChannel();
    QVERIFY(probe->waitForFinished(30000));
    const QStringList answers = QString::fromUtf8(probe->readAllStandardOutput())
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(answers.size() >= 4);
    qint64 slowest = 0;
    int late = 0;
    for (const QString& line : answers) {
        const bool answered = line.endsWith(QLatin1String(" reply"));
        const bool delayedByBus =
            line.contains(QLatin1String(" error org.freedesktop.DBus.Error.NoReply ")) ||
            line.contains(QLatin1String(" error org.freedesktop.DBus.Error.LimitsExceeded "));
        QVERIFY2(answered || (busMayDelay && delayedByBus), qPrintable(line));
        late += answered ? 0 : 1;
        slowest = qMax(slowest, line.split(QLatin1Char(' ')).value(1).toLongLong());
    }
    // Once the bus has handed the helper the whole flood (on a busy machine that may take a
    // while after the flooder sent it), the allowed user's calls are answered again.
    QTRY_VERIFY_WITH_TIMEOUT(callAs(m_allowed, {QStringLiteral("Authorize")}) ==
                                 QStringList{QStringLiteral("reply")},
                             90000);
    // Given back once the flood is dealt with; measured while the flooder stays on the bus.
    constexpr qint64 memoryBoundKib = 40 * 1024;
    QTRY_VERIFY_WITH_TIMEOUT(helperMemoryKib() < memoryBoundKib, 20000);
    const qint64 after = helperMemoryKib();
    qInfo("%s: sent in %s ms; the allowed user's %d calls: slowest %lld ms, %d not answered in "
          "time; memory %lld KiB before, %lld KiB after",
          QTest::currentDataTag(), qPrintable(sent.section(QLatin1Char(' '), 2)),
          int(answers.size()), slowest, late, before, after);

    QElapsedTimer stopping;
    stopping.start();
    m_helper->terminate();
    QVERIFY(m_helper->waitForFinished(5000));
    QVERIFY2(stopping.elapsed() < 1000, qPrintable(QString::number(stopping.elapsed())));
    QCOMPARE(m_helper->exitStatus(), QProcess::NormalExit);
    delete m_helper;
    m_helper = nullptr;
    QVERIFY(!fakeRuns());
}

QTEST_GUILESS_MAIN(TestHelperBus)
#include "test_helper_bus.moc"
