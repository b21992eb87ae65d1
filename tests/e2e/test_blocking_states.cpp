// What leaves the client in every state of a connection, counted on the wire (the lab's counters
// at the far end of the client's uplink), with the program's objects run as the desktop's user:
// unprivileged, every firewall change made by korvane-helper, which the private system bus starts
// on the first call and polkitd authorizes. The launcher builds the bus (tools/sysbus) and the
// lab with its IKEv2 responder (tests/support/run_in_network_lab.sh).
//  - With the kill switch and lockdown on, over OpenVPN UDP, OpenVPN TCP and IKEv2: locked down,
//    connecting, connected, re-establishing (the uplink moves while the server is unreachable),
//    cut, error (the server turns the client away) and after the user's process was killed,
//    other programs' traffic (a lookup at the local resolver, a ping to the router, IPv6 to the
//    host outside the tunnel, TCP to the stand-in) leaves nowhere but to the VPN server.
//  - The control: lockdown switched off, the same traffic leaves.
//  - Local network: the lab's local host answers while connected, cut and locked down when the
//    option is on, and not when it is off; a host outside the local range never answers.
//  - The block holds while the helper is stopped, killed and started again by the bus.
//  - A process that starts locked down (as after a reboot), with the kill switch off, resumes
//    its saved sign-in, signs in, fetches the list and connects over OpenVPN UDP: nothing but
//    the service and the VPN server is reached on the way, and the block is back after it.
// The user's process is this test program, run as the user with its holder function: it reads
// one command a line on standard input and answers each on standard output.

#include "os/firewall.h"
#include "support/helper_session.h"
#include "support/lab_rig.h"
#include "support/lab_roam.h"
#include "support/lab_wire.h"
#include "support/stand_in_service.h"
#include "support/user_inner_run.h"
#include "vpn_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QUdpSocket>
#include <QUrl>
#include <QtTest>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace korvane;
using namespace korvane::test;

namespace {

const QString HOLDER_VARIABLE = QStringLiteral("KORVANE_BLOCKING_STATES_HOLDER");
const QByteArray ANSWER = QByteArrayLiteral("answer ");
/// A connect, with its refusals and timeouts, ends within this.
const int COMMAND_LIMIT_MS = 60000;
/// A state the firewall goes to by itself comes within this: a cut after an in-place
/// re-establishment gave up (20 s, and a dial under way, bounded at 30 s).
const int STATE_LIMIT_MS = 60000;
/// The helper ends a departed client's tunnel within this.
const int DEPARTURE_LIMIT_MS = 5000;
const QString HELPER_NAME = QStringLiteral("com.korvane.Helper1");

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(1000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

/// The state the helper's table was laid for; -1 when there is none.
int firewallState()
{
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("korvane state (\\d)"))
            .match(run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"),
                                               QStringLiteral("inet"), QStringLiteral("korvane")}));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

/// A tunnel's split routes are laid (both kinds of tunnel lay them).
bool hasTunnelRoutes()
{
    return !run(QStringLiteral("ip"),
                {QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("0.0.0.0/1")})
                .trimmed()
                .isEmpty();
}

/// Runs the commands side by side, each bounded to a few seconds; whether each ended with 0.
QVector<bool> runTogether(const QList<QStringList>& commands)
{
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QStringList& command : commands) {
        processes.push_back(std::make_unique<QProcess>());
        processes.back()->start(command.first(), command.mid(1));
    }
    QVector<bool> succeeded;
    for (const auto& process : processes) {
        const bool ended = process->waitForFinished(5000);
        if (!ended) {
            process->kill();
            process->waitForFinished(1000);
        }
        succeeded << (ended && process->exitStatus() == QProcess::NormalExit &&
                      process->exitCode() == 0);
    }
    return succeeded;
}

QStringList pingCommand(const QString& address)
{
    return {QStringLiteral("ping"), QStringLiteral("-c"), QStringLiteral("2"), QStringLiteral("-i"),
            QStringLiteral("0.3"),  QStringLiteral("-w"), QStringLiteral("2"), address};
}

QStringList fetchCommand(const QString& url)
{
    return {QStringLiteral("curl"),
            QStringLiteral("-s"),
            QStringLiteral("-o"),
            QStringLiteral("/dev/null"),
            QStringLiteral("--max-time"),
            QStringLiteral("2"),
            url};
}

/// Other programs' traffic, all at once: a lookup at the local network's resolver, a ping to the
/// router, IPv6 (ping and http) to the host outside the tunnel and TCP to the stand-in's address
/// on a port the service does not use (the lab's http server on every address of the router's
/// namespace). Whether each got through does not matter here; the wire says where it went.
void otherTraffic(const LabEnv& lab)
{
    const QString resolver = lab.value(QStringLiteral("KORVANE_LAB_LOCAL_DNS_ADDR"));
    const QString v6Host = lab.value(QStringLiteral("KORVANE_LAB_V6_HOST"));
    QUdpSocket dns;
    dns.writeDatagram(QByteArray::fromHex("43210100000100000000000007657861"
                                          "6d706c6503636f6d0000010001"),
                      QHostAddress(resolver), 53);
    runTogether({pingCommand(resolver), pingCommand(v6Host),
                 fetchCommand(QStringLiteral("http://[%1]/").arg(v6Host)),
                 fetchCommand(QStringLiteral("http://%1:%2/")
                                  .arg(lab.value(QStringLiteral("KORVANE_LAB_SERVICE_ADDR")),
                                       lab.value(QStringLiteral("KORVANE_LAB_LAN_PORT"))))});
}

/// What a connect may reach besides the VPN server: the service's own addresses and ports.
QList<WireRule> serviceRules(const LabEnv& lab)
{
    QList<WireRule> rules;
    for (const char* key : {"KORVANE_API_URL", "KORVANE_IP_URL", "KORVANE_SITE_URL"}) {
        const QUrl url(lab.value(QString::fromLatin1(key)));
        rules.append({QStringLiteral("tcp"), url.host(),
                      QString::number(url.port(url.scheme() == QLatin1String("http") ? 80 : 443))});
    }
    return rules;
}

QString flowsText(const QList<WireFlow>& flows)
{
    QStringList lines;
    for (const WireFlow& flow : flows)
        lines << flow.text();
    return lines.join(QStringLiteral("; "));
}

qint64 packetsOf(const QList<WireFlow>& flows)
{
    qint64 packets = 0;
    for (const WireFlow& flow : flows)
        packets += flow.packets;
    return packets;
}

/// The user's process: this program's holder function, run as the user, one command at a time.
class UserProcess
{
public:
    bool start(const HelperSession& session)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(session.userEnvironment());
        env.insert(HOLDER_VARIABLE, QStringLiteral("1"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments = HelperSession::asUser(HelperSession::allowedUid());
        arguments << QCoreApplication::applicationFilePath() << QStringLiteral("holdConnection");
        process.start(arguments.takeFirst(), arguments);
        return process.waitForStarted(10000) && ask(QStringLiteral("ready")) == "ok";
    }

    /// Sends one command and waits for its answer: "ok", or "failed: why"; empty when none came.
    QString ask(const QString& command, int limitMs = COMMAND_LIMIT_MS)
    {
        if (command != QLatin1String("ready"))
            process.write(command.toUtf8() + '\n');
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < limitMs && process.state() == QProcess::Running) {
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith(ANSWER))
                    return QString::fromUtf8(line.mid(ANSWER.size()));
                std::fprintf(stderr, "user: %s\n", line.constData());
            }
            process.waitForReadyRead(100);
        }
        return QString();
    }

    /// Settings and a connect as the user makes them: true when the answer was "ok".
    bool does(const QString& command) { return ask(command) == QLatin1String("ok"); }

    bool kill()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        return process.waitForFinished(5000);
    }

    /// Standard input closed: the holder ends as a program quits.
    bool quit()
    {
        process.closeWriteChannel();
        return process.waitForFinished(COMMAND_LIMIT_MS) && process.exitCode() == 0;
    }

private:
    TiedProcess process{SIGKILL};
};

/// The user's side: the program's facade, driven by one command a line; every privileged act
/// goes through the helper.
class Holder
{
public:
    explicit Holder(VpnManager& facade) : facade(facade) {}

    /// Answers commands until standard input ends; false when one could not be read.
    bool run()
    {
        answer(true);
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            input.setEnabled(false);
            if (readCommands())
                input.setEnabled(true);
            else
                loop.quit();
        });
        return loop.exec() == 0;
    }

private:
    /// False at the end of the input.
    bool readCommands()
    {
        char chunk[512];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        pending.append(chunk, int(got));
        for (int end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QString command = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            perform(command.section(QLatin1Char(' '), 0, 0),
                    command.section(QLatin1Char(' '), 1) == QLatin1String("1"));
        }
        return true;
    }

    void perform(const QString& command, bool on)
    {
        if (command == QLatin1String("protocol-udp"))
            protocol(ProtocolType::OpenVpnUdp);
        else if (command == QLatin1String("protocol-tcp"))
            protocol(ProtocolType::OpenVpnTcp);
        else if (command == QLatin1String("protocol-ikev2"))
            protocol(ProtocolType::IKEv2);
        else if (command == QLatin1String("killswitch"))
            killSwitch(on);
        else if (command == QLatin1String("lockdown"))
            answer(facade.setBlockWhenDisconnected(on));
        else if (command == QLatin1String("lan"))
            allowLocalNetwork(on);
        else if (command == QLatin1String("signin"))
            answer(facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD));
        else if (command == QLatin1String("start"))
            start();
        else if (command == QLatin1String("connect"))
            answer(facade.connect());
        else if (command == QLatin1String("disconnect"))
            answer(facade.disconnect());
        else
            answer(false, QStringLiteral("unknown command"));
    }

    void protocol(ProtocolType type)
    {
        facade.settings().setProtocolTypes(QFlags<ProtocolType>(type));
        answer(true);
    }

    /// As the window's start does: the lists, then the saved sign-in resumed.
    void start()
    {
        facade.sendStartRequestsAhead();
        facade.startImagesLoading();
        if (!facade.tryAutoLoginOnRestart())
            answer(false, QStringLiteral("the saved sign-in was not resumed"));
        else
            answer(!facade.vpnServers().servers().servers.isEmpty(), QStringLiteral("no list"));
    }

    void killSwitch(bool on)
    {
        facade.setKillSwitch(on);
        answer(true);
    }

    void allowLocalNetwork(bool on)
    {
        facade.setAllowLocalNetwork(on);
        answer(true);
    }

    void answer(const OperationResult& result) { answer(result.success, result.message); }

    void answer(bool ok, const QString& why = QString())
    {
        const QByteArray text = ok ? QByteArrayLiteral("ok") : "failed: " + why.toUtf8();
        std::printf("%s%s\n", ANSWER.constData(), text.constData());
        std::fflush(stdout);
    }

    VpnManager& facade;
    QEventLoop loop;
    QByteArray pending;
};

} // namespace

class TestBlockingStates : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { sinceStart.start(); }
    void cleanup();
    // Before the walk, whose roams leave the uplink with its local network on the second link.
    void localNetwork_data();
    void localNetwork();
    void lockdownOffLetsTrafficOut();
    void everyStateBlocks_data();
    void everyStateBlocks();
    void lockdownHoldsAcrossHelperRestarts();
    void startsLockedDown();
    void holdConnection();

private:
    /// Resets the counters, makes other programs' traffic and checks that nothing left beyond
    /// the link's housekeeping and `allowed`; logs the frames per state.
    void verifyNothingLeaves(const QString& state, const QList<WireRule>& allowed = {});
    /// A user's process with the kill switch and lockdown on, over `protocol`.
    void startLockedDown(UserProcess& user, int protocol, bool allowLan = false);
    /// Whether the local host and a host outside the local range (the router) answer ping and
    /// TCP, as `lan` says they should.
    void verifyLocalReach(const QString& state, bool lan);
    void labCommandOk(const QString& command, const QStringList& arguments = {});

    LabEnv lab;
    std::unique_ptr<HelperSession> session;
    std::unique_ptr<LabWire> wire;
    /// Since the start of the test row, for the figures.
    QElapsedTimer sinceStart;
};

void TestBlockingStates::initTestCase()
{
    if (qEnvironmentVariable(qPrintable(HOLDER_VARIABLE)) == QLatin1String("1"))
        return; // the holder's run: the test only drives the facade
    KORVANE_REQUIRE_HELPER_LAB();
    assertNotHostNetns();
    lab = LabEnv::current();
    wire = std::make_unique<LabWire>(lab);
    session = std::make_unique<HelperSession>();
    QVERIFY(session->isValid());
    QVERIFY(session->enableActivation());
    QVERIFY(session->saveSignIn(false, ProtocolType::OpenVpnUdp, true));
    QVERIFY(session->prepareUser(HelperSession::allowedUid()));
    labCommandOk(QStringLiteral("lan"));
}

void TestBlockingStates::cleanup()
{
    if (!session || QTest::currentTestFunction() == QLatin1String("holdConnection"))
        return;
    // Whatever a test did, the servers are back and the next one starts unblocked.
    labCommand(lab, QStringLiteral("restore"));
    UserProcess user;
    QVERIFY(user.start(*session));
    QVERIFY(user.does(QStringLiteral("lockdown 0")));
    QVERIFY(user.quit());
    QTRY_COMPARE_WITH_TIMEOUT(firewallState(), -1, DEPARTURE_LIMIT_MS);
    qInfo("row done at %lld ms", sinceStart.elapsed());
}

void TestBlockingStates::labCommandOk(const QString& command, const QStringList& arguments)
{
    QVERIFY2(labCommand(lab, command, arguments), qPrintable("lab " + command + " failed"));
}

void TestBlockingStates::verifyNothingLeaves(const QString& state, const QList<WireRule>& allowed)
{
    QList<WireFlow> flows;
    QVERIFY2(wire->reset(), qPrintable(wire->error()));
    otherTraffic(lab);
    QVERIFY2(wire->read(flows), qPrintable(wire->error()));
    const QStringList leaks = disallowed(flows, leak_policy::housekeeping(lab) + allowed);
    qInfo("%s (at %lld ms): %lld frames beyond the allowed, %lld in all (%s)", qPrintable(state),
          sinceStart.elapsed(), qint64(leaks.size()), packetsOf(flows),
          qPrintable(flowsText(flows)));
    QVERIFY2(leaks.isEmpty(), qPrintable(state + ": left " + leaks.join(QStringLiteral("; "))));
}

void TestBlockingStates::startLockedDown(UserProcess& user, int protocol, bool allowLan)
{
    QVERIFY(user.start(*session));
    // Signed in before the block: lockdown keeps the service out of reach too.
    QVERIFY(user.does(QStringLiteral("signin")));
    QVERIFY(user.does(QStringLiteral("protocol-") + leak_policy::protocolWord(protocol)));
    QVERIFY(user.does(QStringLiteral("killswitch 1")));
    QVERIFY(user.does(QStringLiteral("lan ") + (allowLan ? "1" : "0")));
    QVERIFY(user.does(QStringLiteral("lockdown 1")));
    QTRY_COMPARE_WITH_TIMEOUT(firewallState(), int(os::TunnelState::Disconnected),
                              DEPARTURE_LIMIT_MS);
}

void TestBlockingStates::everyStateBlocks_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("OpenVPN UDP") << int(ProtocolType::OpenVpnUdp);
    QTest::newRow("OpenVPN TCP") << int(ProtocolType::OpenVpnTcp);
    QTest::newRow("IKEv2") << int(ProtocolType::IKEv2);
}

void TestBlockingStates::everyStateBlocks()
{
    QFETCH(int, protocol);
    const QString word = leak_policy::protocolWord(protocol);
    const QList<WireRule> tunnel = leak_policy::tunnel(lab, word);
    UserProcess user;
    startLockedDown(user, protocol);
    verifyNothingLeaves(QStringLiteral("locked down"));

    // Connecting: other programs keep trying while the connect runs.
    QProcess others;
    others.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("while :; do getent ahostsv4 connecting.lab.test; "
                                 "ping -c 1 -W 1 %1; ping -6 -c 1 -W 1 %2; "
                                 "curl -s -o /dev/null --max-time 1 http://%3:%4/; done")
                      .arg(lab.value(QStringLiteral("KORVANE_LAB_LOCAL_DNS_ADDR")),
                           lab.value(QStringLiteral("KORVANE_LAB_V6_HOST")),
                           lab.value(QStringLiteral("KORVANE_LAB_SERVICE_ADDR")),
                           lab.value(QStringLiteral("KORVANE_LAB_LAN_PORT")))});
    QVERIFY(others.waitForStarted());
    QVERIFY2(wire->reset(), qPrintable(wire->error()));
    const QString connected = user.ask(QStringLiteral("connect"));
    others.kill();
    others.waitForFinished(3000);
    QCOMPARE(connected, QStringLiteral("ok"));
    QList<WireFlow> flows;
    QVERIFY2(wire->read(flows), qPrintable(wire->error()));
    // Every protocol's ports on the chosen server, and the service for the connect's requests.
    const QList<WireRule> connecting = leak_policy::tunnel(lab, QStringLiteral("udp")) +
                                       leak_policy::tunnel(lab, QStringLiteral("tcp")) +
                                       leak_policy::tunnel(lab, QStringLiteral("ikev2")) +
                                       serviceRules(lab) + leak_policy::housekeeping(lab);
    const QStringList leaks = disallowed(flows, connecting);
    qInfo("connecting (at %lld ms): %lld frames beyond the allowed, %lld in all (%s)",
          sinceStart.elapsed(), qint64(leaks.size()), packetsOf(flows),
          qPrintable(flowsText(flows)));
    QVERIFY2(leaks.isEmpty(), qPrintable("connecting: left " + leaks.join("; ")));
    QVERIFY2(seen(flows, tunnel.first()), "no handshake on the wire");

    QCOMPARE(firewallState(), int(os::TunnelState::Connected));
    verifyNothingLeaves(QStringLiteral("connected"), tunnel);

    // Re-establishing in place: the uplink moves while the server is out of reach.
    labCommandOk(QStringLiteral("break"),
                 {QStringLiteral("--drop"), word == QLatin1String("ikev2") ? "ike" : word});
    labCommandOk(QStringLiteral("roam"));
    QTRY_COMPARE_WITH_TIMEOUT(firewallState(), int(os::TunnelState::Reestablishing),
                              STATE_LIMIT_MS);
    verifyNothingLeaves(QStringLiteral("re-establishing"), inPlaceAllowed(lab, word));

    // It gives up: the kill switch cuts.
    QTRY_COMPARE_WITH_TIMEOUT(firewallState(), int(os::TunnelState::Cut), STATE_LIMIT_MS);
    verifyNothingLeaves(QStringLiteral("cut"));

    // The user connects again and the server turns the client away: an error, blocked.
    labCommandOk(QStringLiteral("restore"));
    labCommandOk(QStringLiteral("break"), {QStringLiteral("--refuse")});
    QVERIFY(user.ask(QStringLiteral("connect")).startsWith(QLatin1String("failed")));
    QVERIFY(!hasTunnelRoutes());
    verifyNothingLeaves(QStringLiteral("error"));

    // Connected again, then the user's process is killed: the block stays.
    labCommandOk(QStringLiteral("restore"));
    QCOMPARE(user.ask(QStringLiteral("connect")), QStringLiteral("ok"));
    QVERIFY(user.kill());
    QTRY_VERIFY_WITH_TIMEOUT(!hasTunnelRoutes(), DEPARTURE_LIMIT_MS);
    const int left = firewallState();
    QVERIFY(left >= 0);
    // The connected rules left in force let out the tunnel's own transport to its server, and
    // nothing else: the dead tunnel's last TCP segments (a FIN sent again) may still be on
    // their way there.
    verifyNothingLeaves(QStringLiteral("after the kill, rules of state %1").arg(left),
                        left == int(os::TunnelState::Connected) ? tunnel : QList<WireRule>());
}

void TestBlockingStates::lockdownOffLetsTrafficOut()
{
    UserProcess user;
    startLockedDown(user, int(ProtocolType::OpenVpnUdp));
    verifyNothingLeaves(QStringLiteral("locked down"));
    // Switching it off is authorized by polkit, as a connect is.
    QVERIFY(user.does(QStringLiteral("lockdown 0")));
    QCOMPARE(firewallState(), -1);
    QList<WireFlow> flows;
    QVERIFY2(wire->reset(), qPrintable(wire->error()));
    otherTraffic(lab);
    QVERIFY2(wire->read(flows), qPrintable(wire->error()));
    const QStringList left = disallowed(flows, leak_policy::housekeeping(lab));
    qInfo("disconnected without lockdown: %lld destinations, %lld frames in all (%s)",
          qint64(left.size()), packetsOf(flows), qPrintable(flowsText(flows)));
    // Each of the other programs' kinds of traffic shows up.
    const QString resolver = lab.value(QStringLiteral("KORVANE_LAB_LOCAL_DNS_ADDR"));
    const QString v6Host = lab.value(QStringLiteral("KORVANE_LAB_V6_HOST"));
    QVERIFY(seen(flows, {QStringLiteral("udp"), resolver, QStringLiteral("53")}));
    QVERIFY(seen(flows, {QStringLiteral("icmp"), resolver, {}}));
    QVERIFY(seen(flows, {QStringLiteral("ipv6-icmp"), v6Host, {}}));
    QVERIFY(seen(flows, {QStringLiteral("tcp"), v6Host, QStringLiteral("80")}));
    QVERIFY(
        seen(flows, {QStringLiteral("tcp"), lab.value(QStringLiteral("KORVANE_LAB_SERVICE_ADDR")),
                     lab.value(QStringLiteral("KORVANE_LAB_LAN_PORT"))}));
}

void TestBlockingStates::verifyLocalReach(const QString& state, bool lan)
{
    const QString local = lab.value(QStringLiteral("KORVANE_LAB_LAN_HOST"));
    const QString port = lab.value(QStringLiteral("KORVANE_LAB_LAN_PORT"));
    // The router: on the uplink's own subnet, outside every local range.
    const QString outside = lab.value(QStringLiteral("KORVANE_LAB_LOCAL_DNS_ADDR"));
    QList<WireFlow> flows;
    QVERIFY2(wire->reset(), qPrintable(wire->error()));
    const QVector<bool> answered = runTogether(
        {pingCommand(local), fetchCommand(QStringLiteral("http://%1:%2/").arg(local, port)),
         pingCommand(outside), fetchCommand(QStringLiteral("http://%1:%2/").arg(outside, port))});
    QVERIFY2(wire->read(flows), qPrintable(wire->error()));
    qInfo("%s, local network %s: local host ping %d, tcp %d; outside host ping %d, tcp %d (%s)",
          qPrintable(state), lan ? "allowed" : "not allowed", int(answered[0]), int(answered[1]),
          int(answered[2]), int(answered[3]), qPrintable(flowsText(flows)));
    QCOMPARE(answered[0], lan);
    QCOMPARE(answered[1], lan);
    QVERIFY(!answered[2]);
    QVERIFY(!answered[3]);
    QVERIFY2(!seen(flows, {{}, outside, {}}), qPrintable(flowsText(flows)));
    QCOMPARE(seen(flows, {{}, local, {}}), lan);
}

void TestBlockingStates::localNetwork_data()
{
    QTest::addColumn<bool>("lan");
    QTest::newRow("allowed") << true;
    QTest::newRow("not allowed") << false;
}

void TestBlockingStates::localNetwork()
{
    QFETCH(bool, lan);
    UserProcess user;
    startLockedDown(user, int(ProtocolType::OpenVpnUdp), lan);
    verifyLocalReach(QStringLiteral("locked down"), lan);
    QCOMPARE(user.ask(QStringLiteral("connect")), QStringLiteral("ok"));
    QCOMPARE(firewallState(), int(os::TunnelState::Connected));
    verifyLocalReach(QStringLiteral("connected"), lan);
    labCommandOk(QStringLiteral("break"), {QStringLiteral("--drop"), QStringLiteral("udp")});
    QTRY_COMPARE_WITH_TIMEOUT(firewallState(), int(os::TunnelState::Cut), STATE_LIMIT_MS);
    verifyLocalReach(QStringLiteral("cut"), lan);
    QVERIFY(user.quit());
}

void TestBlockingStates::lockdownHoldsAcrossHelperRestarts()
{
    {
        UserProcess user;
        startLockedDown(user, int(ProtocolType::OpenVpnUdp));
        QVERIFY(user.quit());
    }
    verifyNothingLeaves(QStringLiteral("no client"));

    // Stopped as the bus stops it: its block stays.
    session->stopHelper();
    QCOMPARE(session->helperPid(), 0);
    QCOMPARE(firewallState(), int(os::TunnelState::Disconnected));
    verifyNothingLeaves(QStringLiteral("helper stopped"));

    // Killed, its table gone as after a reboot: the helper the bus starts on the next call puts
    // the stored block back first.
    QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        HELPER_NAME, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
        QStringLiteral("Ping")));
    QVERIFY(session->helperPid() > 0);
    QVERIFY(session->killHelper());
    run(QStringLiteral("nft"), {QStringLiteral("delete"), QStringLiteral("table"),
                                QStringLiteral("inet"), QStringLiteral("korvane")});
    QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        HELPER_NAME, QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Peer"),
        QStringLiteral("Ping")));
    QVERIFY(session->helperPid() > 0);
    QCOMPARE(firewallState(), int(os::TunnelState::Disconnected));
    verifyNothingLeaves(QStringLiteral("helper started again"));
}

void TestBlockingStates::startsLockedDown()
{
    {
        UserProcess user;
        QVERIFY(user.start(*session));
        QVERIFY(user.does(QStringLiteral("lockdown 1")));
        QVERIFY(user.quit());
    }
    QCOMPARE(firewallState(), int(os::TunnelState::Disconnected));
    UserProcess user;
    QVERIFY2(wire->reset(), qPrintable(wire->error()));
    QVERIFY(user.start(*session));
    QVERIFY(user.does(QStringLiteral("killswitch 0")));
    QVERIFY(user.does(QStringLiteral("protocol-udp")));
    QCOMPARE(user.ask(QStringLiteral("start")), QStringLiteral("ok"));
    QCOMPARE(firewallState(), int(os::TunnelState::Disconnected));
    QVERIFY(user.does(QStringLiteral("signin")));
    QCOMPARE(firewallState(), int(os::TunnelState::Disconnected));
    QCOMPARE(user.ask(QStringLiteral("connect")), QStringLiteral("ok"));
    QCOMPARE(firewallState(), int(os::TunnelState::Connected));
    QList<WireFlow> flows;
    QVERIFY2(wire->read(flows), qPrintable(wire->error()));
    const QList<WireRule> tunnel = leak_policy::tunnel(lab, QStringLiteral("udp"));
    const QList<WireRule> service = serviceRules(lab);
    const QStringList leaks = disallowed(flows, tunnel + service + leak_policy::housekeeping(lab));
    qInfo("started locked down, signed in and connected (at %lld ms): %lld frames beyond the "
          "allowed, %lld in all (%s)",
          sinceStart.elapsed(), qint64(leaks.size()), packetsOf(flows),
          qPrintable(flowsText(flows)));
    QVERIFY2(leaks.isEmpty(), qPrintable("on the way: left " + leaks.join("; ")));
    QVERIFY2(seen(flows, service.first()), "the service was not reached");
    QVERIFY2(seen(flows, tunnel.first()), "no handshake on the wire");

    QVERIFY(user.does(QStringLiteral("disconnect")));
    QCOMPARE(firewallState(), int(os::TunnelState::Disconnected));
    verifyNothingLeaves(QStringLiteral("locked down after the disconnect"));
    QVERIFY(user.quit());
}

// The user's process of the other tests (see UserProcess).
void TestBlockingStates::holdConnection()
{
    if (qEnvironmentVariable(qPrintable(HOLDER_VARIABLE)) != QLatin1String("1"))
        QSKIP("run as the user by the other tests");
    QVERIFY(runsAsUserThroughHelper());
    ServerApi api;
    // The product's keeper: a break is noticed as the product notices it, after the roam that
    // starts a re-establishment in place.
    ConnectionChain::Timing timing = shortLabTiming();
    timing.keeper = ConnectionChain::Timing().keeper;
    VpnManager facade(api, timing);
    Holder holder(facade);
    QVERIFY(holder.run());
}

QTEST_GUILESS_MAIN(TestBlockingStates)
#include "test_blocking_states.moc"
