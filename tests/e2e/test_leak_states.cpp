// What leaves the client in the network lab, counted on the wire (the lab's counters at the far
// end of the client's uplink), in the states around a break, over OpenVPN UDP, OpenVPN TCP and
// IKEv2, through the real connection chain:
//  - connected: IPv6 to the host outside the tunnel does not leave (ping -6 and curl -6 fail),
//    and works again after the disconnect;
//  - with the kill switch on: connected, broken before the cut and cut, nothing but the tunnel's
//    own traffic to the VPN server leaves; re-establishing, the VPN server and the service only;
//    after the disconnect everything leaves again;
//  - a program killed while the kill switch was armed leaves its rules; the next start lifts
//    them, and the client's nftables are as before.
// Runs inside the client namespace of a lab with its IKEv2 responder
// (tests/support/run_in_network_lab.sh). The chain acts with the direct facilities, in this process
// as root: the facilities the helper itself uses; the "program" killed is a process holding a
// chain. The program as a user meets it, through the helper, is tested in
// tests/e2e/test_program_helper.cpp.

#include "event_wait.h"
#include "support/lab_rig.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QUrl>
#include <QtTest>

#include <signal.h>

using namespace korvane;
using namespace korvane::test;

namespace {

const int BREAK_TO_CUT_WAIT_MS = 20000;

QString labValue(const char* key)
{
    return LabEnv::current().value(QLatin1String(key));
}

/// Exit code of a short command, bounded.
int runCommand(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QString commandOutput(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(15000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

/// True when any of three echo requests is answered (a neighbour entry that failed while IPv6
/// was blocked takes a moment to be tried again).
bool pingV6()
{
    return runCommand("ping", {"-6", "-c", "3", "-i", "0.3", "-w", "3",
                               labValue("KORVANE_LAB_V6_HOST")}) == 0;
}

bool curlV6()
{
    return runCommand("curl", {"-6", "-s", "-o", "/dev/null", "--max-time", "2",
                               "http://[" + labValue("KORVANE_LAB_V6_HOST") + "]/"}) == 0;
}

/// Traffic of other programs that must not leave beside a guarded tunnel: a lookup at the local
/// network's resolver, a ping to the router and IPv6 to the host outside the tunnel.
void otherTraffic()
{
    QUdpSocket dns;
    dns.writeDatagram(QByteArray::fromHex("12340100000100000000000007657861"
                                          "6d706c6503636f6d0000010001"),
                      QHostAddress(labValue("KORVANE_LAB_LOCAL_DNS_ADDR")), 53);
    dns.waitForBytesWritten(200);
    runCommand("ping", {"-c", "1", "-W", "1", labValue("KORVANE_LAB_LOCAL_DNS_ADDR")});
    pingV6();
}

/// What left the client's uplink since the last reset: "PROTO ADDRESS PORT" lines.
class Wire
{
public:
    void reset() { labCommand(LabEnv::current(), "wire", {"--reset"}); }

    QStringList seen() const
    {
        QStringList lines;
        const QString text =
            commandOutput(LabFixture::labScript(), {"wire", labValue("KORVANE_LAB_NAME")});
        for (const QString& line : text.split('\n', Qt::SkipEmptyParts))
            lines << line.section(' ', 0, 2);
        return lines;
    }

    /// Lines other than `allowed` and the link's own housekeeping (ARP, neighbour discovery).
    QStringList beyond(const QStringList& allowed) const
    {
        QStringList extra;
        for (const QString& line : seen()) {
            const bool housekeeping = line.startsWith("arp ") ||
                                      line.startsWith("ipv6-icmp ff02:") ||
                                      line.startsWith("ipv6-icmp fe80:");
            if (!housekeeping && !allowed.contains(line))
                extra << line;
        }
        return extra;
    }

    bool saw(const QString& prefix) const
    {
        for (const QString& line : seen()) {
            if (line.startsWith(prefix))
                return true;
        }
        return false;
    }
};

/// The tunnel's own traffic to the lab's VPN server for a protocol.
QStringList tunnelTraffic(int protocol)
{
    const QString server = labValue("KORVANE_LAB_VPN_ADDR");
    switch (ProtocolType(protocol)) {
    case ProtocolType::OpenVpnUdp:
        return {"udp " + server + " 1194"};
    case ProtocolType::OpenVpnTcp:
        return {"tcp " + server + " 1194"};
    default:
        return {"udp " + server + " 500", "udp " + server + " 4500"};
    }
}

/// What a connect itself reaches besides the VPN server: the reachability probe (the site)
/// and the subscriber service.
QStringList serviceTraffic()
{
    QStringList lines;
    for (const char* key : {"KORVANE_SITE_URL", "KORVANE_API_URL"}) {
        const QUrl url(labValue(key));
        lines << QStringLiteral("tcp %1 %2")
                     .arg(url.host())
                     .arg(url.port(url.scheme() == QLatin1String("https") ? 443 : 80));
    }
    return lines;
}

/// Every protocol's traffic to the VPN server, which re-establishing may reach: among it the
/// client kernel's answers that end an earlier tunnel's session the server still holds.
QStringList everyTunnelsTraffic()
{
    return tunnelTraffic(int(ProtocolType::OpenVpnUdp)) +
           tunnelTraffic(int(ProtocolType::OpenVpnTcp)) + tunnelTraffic(int(ProtocolType::IKEv2));
}

const char* dropArgument(int protocol)
{
    switch (ProtocolType(protocol)) {
    case ProtocolType::OpenVpnUdp:
        return "udp";
    case ProtocolType::OpenVpnTcp:
        return "tcp";
    default:
        return "ike";
    }
}

void protocolRows()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("OpenVPN UDP") << int(ProtocolType::OpenVpnUdp);
    QTest::newRow("OpenVPN TCP") << int(ProtocolType::OpenVpnTcp);
    QTest::newRow("IKEv2") << int(ProtocolType::IKEv2);
}

/// The product's timing but for a short re-establishment, so that a break is noticed as the
/// product notices it.
ConnectionChain::Timing productKeeperTiming()
{
    ConnectionChain::Timing timing = shortLabTiming();
    const ConnectionChain::Timing product;
    timing.keeper = product.keeper;
    return timing;
}

} // namespace

class TestLeakStates : public QObject
{
    Q_OBJECT

    QTemporaryDir home;
    QString rulesetBefore;

private slots:
    void initTestCase()
    {
        const QString unavailable = qEnvironmentVariable("KORVANE_IKEV2_LAB_UNAVAILABLE");
        if (!unavailable.isEmpty()) {
            if (e2eRequired())
                QFAIL(qPrintable("the lab is required but cannot run: " + unavailable));
            QSKIP(qPrintable(unavailable));
        }
        QVERIFY2(!LabEnv::current().isEmpty(), "not inside the lab");
        assertNotHostNetns();
        QVERIFY(home.isValid());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        qRegisterMetaType<ConnectionKeeper::BreakReason>();
        rulesetBefore = commandOutput("nft", {"list", "ruleset"});
    }

    // Whatever a test did, the client's nftables are as they were.
    void cleanup() { QCOMPARE(commandOutput("nft", {"list", "ruleset"}), rulesetBefore); }

    void ipv6StaysInsideWhileConnected_data() { protocolRows(); }
    void ipv6StaysInsideWhileConnected()
    {
        QFETCH(int, protocol);
        LabRig rig;
        QVERIFY(rig.init(QFlags<ProtocolType>(ProtocolType(protocol)), false, shortLabTiming()));
        Wire wire;
        const QString v6Host = "ipv6-icmp " + labValue("KORVANE_LAB_V6_HOST");
        QVERIFY(pingV6()); // the host outside the tunnel answers before

        QVERIFY(rig.chain->connect(rig.server).success);
        wire.reset();
        QVERIFY(!pingV6());
        QVERIFY(!curlV6());
        QVERIFY2(!wire.saw(v6Host), qPrintable(wire.seen().join(", ")));
        QVERIFY2(!wire.saw("tcp " + labValue("KORVANE_LAB_V6_HOST")),
                 qPrintable(wire.seen().join(", ")));

        QVERIFY(rig.chain->disconnect().success);
        wire.reset();
        QVERIFY(pingV6());
        QVERIFY(curlV6());
        QVERIFY2(wire.saw(v6Host), qPrintable(wire.seen().join(", ")));
    }

    // With the kill switch on, from connected through the break to the cut only the tunnel's own
    // traffic reaches the wire, and re-establishing only the VPN server's and the service's;
    // the disconnect opens everything again.
    void killSwitchHoldsFromConnectedToCut_data() { protocolRows(); }
    void killSwitchHoldsFromConnectedToCut()
    {
        QFETCH(int, protocol);
        LabRig rig(100);
        QVERIFY(
            rig.init(QFlags<ProtocolType>(ProtocolType(protocol)), true, productKeeperTiming()));
        const QStringList tunnel = tunnelTraffic(protocol);
        Wire wire;
        QVERIFY(rig.chain->connect(rig.server).success);

        // Connected.
        wire.reset();
        otherTraffic();
        QVERIFY(rig.api.receiveIp().isProtected); // the tunnel carries meanwhile
        QVERIFY2(wire.beyond(tunnel).isEmpty(), qPrintable(wire.beyond(tunnel).join(", ")));

        // Broken, before the cut: other programs keep trying until the chain has cut.
        const auto restore = qScopeGuard([&] { labCommand(rig.env, "restore"); });
        QVERIFY(labCommand(rig.env, "break", {"--drop", dropArgument(protocol)}));
        wire.reset();
        QElapsedTimer sinceBreak;
        sinceBreak.start();
        while (!rig.killSwitcher.isInternetOff() && sinceBreak.elapsed() < BREAK_TO_CUT_WAIT_MS) {
            otherTraffic();
            EventWait().run(100);
        }
        QVERIFY2(rig.killSwitcher.isInternetOff(), "the break was not noticed");
        QVERIFY2(wire.beyond(tunnel).isEmpty(), qPrintable(wire.beyond(tunnel).join(", ")));

        // Cut: nothing.
        QCOMPARE(rig.chain->mode(), ConnectionChain::Failed);
        wire.reset();
        otherTraffic();
        QVERIFY2(wire.beyond({}).isEmpty(), qPrintable(wire.beyond({}).join(", ")));

        // Re-establishing (the user connects again): the VPN server (on every protocol's ports,
        // as the re-establishing rules admit) and the service only, while other programs keep
        // trying.
        QVERIFY(labCommand(rig.env, "restore"));
        QProcess others;
        others.start("sh", {"-c", QStringLiteral("for i in $(seq 60); do ping -c 1 -W 1 %1; "
                                                 "ping -6 -c 1 -W 1 %2; done")
                                      .arg(labValue("KORVANE_LAB_LOCAL_DNS_ADDR"),
                                           labValue("KORVANE_LAB_V6_HOST"))});
        QVERIFY(others.waitForStarted());
        wire.reset();
        const OperationResult again = rig.chain->connect(rig.server);
        others.kill();
        others.waitForFinished(3000);
        QVERIFY2(again.success, qPrintable(again.message));
        const QStringList reestablishing = everyTunnelsTraffic() + serviceTraffic();
        QVERIFY2(wire.beyond(reestablishing).isEmpty(),
                 qPrintable(wire.beyond(reestablishing).join(", ")));

        // After the disconnect everything leaves again.
        QVERIFY(rig.chain->disconnect().success);
        wire.reset();
        QVERIFY(pingV6());
        QVERIFY(runCommand("ping",
                           {"-c", "1", "-W", "1", labValue("KORVANE_LAB_LOCAL_DNS_ADDR")}) == 0);
        QVERIFY2(wire.saw("icmp " + labValue("KORVANE_LAB_LOCAL_DNS_ADDR")),
                 qPrintable(wire.seen().join(", ")));
    }

    // The inner half of the next test: connects with the kill switch on, says so, and waits to
    // be killed.
    void holdArmedTunnel()
    {
        if (qEnvironmentVariable("KORVANE_LEAK_HOLDER") != "1")
            QSKIP("only run by killedWhileArmedThenStarted");
        LabRig rig;
        QVERIFY(rig.init(ProtocolType::OpenVpnUdp, true, shortLabTiming()));
        QVERIFY(rig.chain->connect(rig.server).success);
        std::printf("armed\n");
        std::fflush(stdout);
        EventWait().run(60000);
    }

    // SIGKILL while the kill switch is armed leaves the rules in place (nothing leaks while the
    // program is gone); the next start lifts them and the client's nftables are as before.
    void killedWhileArmedThenStarted()
    {
        QProcess holder;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KORVANE_LEAK_HOLDER", "1");
        holder.setProcessEnvironment(env);
        holder.start(QCoreApplication::applicationFilePath(), {"holdArmedTunnel"});
        QElapsedTimer timer;
        timer.start();
        QByteArray said;
        // The holder's connect may keep it quiet for seconds (longer under a sanitizer): wait out
        // the whole bound, not the first silence.
        while (!said.contains("armed") && timer.elapsed() < 60000 &&
               holder.state() != QProcess::NotRunning) {
            holder.waitForReadyRead(1000);
            said += holder.readAllStandardOutput();
        }
        QVERIFY2(said.contains("armed"), said.constData());
        ::kill(pid_t(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(5000));
        QVERIFY(
            commandOutput("nft", {"list", "table", "inet", "korvane"}).contains("korvane state 2"));

        QVERIFY(!pingV6());

        // The next start: its chain lifts what the killed one left, before anything connects
        // (and before the sign-in, which the armed rules would stop).
        ServerApi api;
        Settings settings;
        WindowsPlatform platform;
        KillSwitcher killSwitcher(api, platform, settings);
        const ConnectionChain next(api, platform, settings, killSwitcher,
                                   ConnectionChain::runEnvironment(), shortLabTiming());
        QVERIFY(!commandOutput("nft", {"list", "tables"}).contains("korvane"));
        QVERIFY(pingV6());
    }
};

QTEST_GUILESS_MAIN(TestLeakStates)
#include "test_leak_states.moc"
