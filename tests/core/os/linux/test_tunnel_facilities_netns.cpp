// The tunnel facilities for real, inside network namespaces made for each test: the firewall's
// policy in every tunnel state against what leaves the client's link, counted on the wire (an
// egress counter on the link itself, after every rule of the host), and again after the rules
// are lifted; and the tunnel devices' received counter.
// The outer run (in the starting namespace) only makes the namespaces and runs the same test
// function again inside the first; that inner run checks the guard before it changes anything.

#include "os/linux/linux_firewall.h"
#include "os/linux/netlink_tunnel_traffic.h"
#include "support/netns_fixture.h"
#include "windows_platform.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

using namespace korvane;
using namespace korvane::test;

namespace {

const char clientV4[] = "198.18.41.1";
const char peerV4[] = "198.18.41.2";
const char clientV6[] = "fd00:41::1";
const char peerV6[] = "fd00:41::2";
const char clientLinkLocal[] = "fe80::41:1";
const char peerLinkLocal[] = "fe80::41:2";
/// A host of the client's local network (link-local, so on the link without a router).
const char clientLan[] = "169.254.41.1";
const char peerLan[] = "169.254.41.2";
const quint16 serverPort = 1194;
/// The service the connect's own requests go to.
const quint16 servicePort = 8443;

bool sh(const QString& command)
{
    QProcess process;
    process.start("sh", {"-c", command});
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        qWarning().noquote() << command << "failed:" << process.readAllStandardError();
        return false;
    }
    return true;
}

QString shOutput(const QString& command)
{
    QProcess process;
    process.start("sh", {"-c", command});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

/// What leaves the client's link, counted at its egress: a netdev table of the test's own.
class Wire
{
public:
    static constexpr const char* KINDS[] = {"ipv6", "linklocal6", "server",  "otherport", "icmp4",
                                            "dhcp", "dns",        "service", "lan4",      "mdns"};

    bool install(const QString& device)
    {
        return sh(QStringLiteral("nft -f - <<'EOF'\n"
                                 "table netdev kvwire {\n"
                                 "  counter ipv6 {}\n counter linklocal6 {}\n counter server {}\n"
                                 "  counter otherport {}\n counter icmp4 {}\n counter dhcp {}\n"
                                 "  counter dns {}\n counter service {}\n counter lan4 {}\n"
                                 "  counter mdns {}\n counter nd {}\n"
                                 "  chain out { type filter hook egress device \"%1\" priority 0;\n"
                                 "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, "
                                 "nd-router-solicit } counter name nd accept\n"
                                 "    ip6 daddr fe80::/10 counter name linklocal6\n"
                                 "    ip6 daddr fd00::/8 counter name ipv6\n"
                                 "    ip daddr %2 udp dport %3 counter name server\n"
                                 "    ip daddr %2 udp dport %4 counter name otherport\n"
                                 "    ip daddr %2 icmp type echo-request counter name icmp4\n"
                                 "    udp sport 68 udp dport 67 counter name dhcp\n"
                                 "    ip daddr %2 udp dport 53 counter name dns\n"
                                 "    ip daddr %2 tcp dport 53 counter name dns\n"
                                 "    ip daddr %2 tcp dport %5 counter name service\n"
                                 "    ip daddr %6 counter name lan4\n"
                                 "    ip daddr 224.0.0.251 udp dport 5353 counter name mdns\n"
                                 "  }\n"
                                 "}\n"
                                 "EOF")
                      .arg(device, QLatin1String(peerV4))
                      .arg(serverPort)
                      .arg(serverPort + 1)
                      .arg(servicePort)
                      .arg(QLatin1String(peerLan)));
    }
    bool reset() { return sh("nft reset counters table netdev kvwire >/dev/null"); }
    qint64 packets(const char* kind) const
    {
        const QString text =
            shOutput(QStringLiteral("nft list counter netdev kvwire %1").arg(QLatin1String(kind)));
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("packets (\\d+)")).match(text);
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    }
};

/// One UDP datagram to address:port, from `sourcePort` when given.
void sendUdp(const QString& address, quint16 port, quint16 sourcePort = 0)
{
    QUdpSocket socket;
    if (sourcePort)
        socket.bind(QHostAddress(QHostAddress(address).protocol() == QAbstractSocket::IPv4Protocol
                                     ? QHostAddress::AnyIPv4
                                     : QHostAddress::AnyIPv6),
                    sourcePort);
    socket.writeDatagram("x", QHostAddress(address), port);
    socket.waitForBytesWritten(500);
}

/// Every kind of traffic the rows judge, once or a few times each.
void sendEverything(const QString& linkLocalPeer)
{
    for (int i = 0; i < 3; ++i) {
        sendUdp(QLatin1String(peerV6), 9);
        sendUdp(QLatin1String(peerV4), serverPort);
        sendUdp(QLatin1String(peerV4), serverPort + 1);
        sendUdp(QLatin1String(peerV4), 67, 68);
        sendUdp(QLatin1String(peerV4), 53);
    }
    for (const quint16 port : {quint16(53), servicePort}) {
        QTcpSocket first; // a lookup or a request over TCP: its first segment is what counts
        first.connectToHost(QLatin1String(peerV4), port);
        first.waitForConnected(500);
    }
    sendUdp(QLatin1String(peerLan), 9);
    sendUdp(QStringLiteral("224.0.0.251"), 5353);
    QProcess::execute("ping", {"-c", "1", "-W", "1", "-q", peerV4});
    QProcess::execute("ping", {"-6", "-c", "1", "-W", "1", "-q", linkLocalPeer});
}

} // namespace

class TestTunnelFacilitiesNetns : public QObject
{
    Q_OBJECT

    bool inner() const { return !selfNetns().isEmpty(); }

    void runInside(const char* function, bool needTun = false)
    {
        KORVANE_REQUIRE_NETNS(needTun);
        NetnsFixture namespaces;
        QVERIFY2(namespaces.create(2, "guard"), qPrintable(namespaces.lastError()));
        QVERIFY2(namespaces.link(0, 1, QString(clientV4) + "/24", QString(peerV4) + "/24"),
                 qPrintable(namespaces.lastError()));
        const NetnsRun peer =
            namespaces.run(1, "sh",
                           {"-c", QStringLiteral("dev=$(ip -o link show type veth | cut -d: -f2 | "
                                                 "cut -d@ -f1) && ip -6 addr add %1/64 dev $dev "
                                                 "nodad && ip -6 addr add %2/64 dev $dev nodad && "
                                                 "ip addr add %3/16 dev $dev")
                                      .arg(QLatin1String(peerV6), QLatin1String(peerLinkLocal),
                                           QLatin1String(peerLan))});
        QVERIFY2(peer.ok(), peer.output.constData());
        const NetnsRun run = namespaces.runSelf(0, function);
        QVERIFY2(run.ok(), run.output.constData());
    }

    /// The inner run's set-up: the link's IPv6 addresses (no duplicate detection, so they
    /// work at once) and the wire's counters; false when any failed.
    bool prepare(Wire& wire, QString& linkLocalPeer)
    {
        assertNotHostNetns();
        const QString device =
            shOutput("ip -o link show type veth | cut -d: -f2 | cut -d@ -f1").trimmed();
        linkLocalPeer = QLatin1String(peerLinkLocal) + "%" + device;
        return !device.isEmpty() &&
               sh(QStringLiteral("ip -6 addr add %1/64 dev %3 nodad && "
                                 "ip -6 addr add %2/64 dev %3 nodad && ip addr add %4/16 dev %3 && "
                                 "ip route add 224.0.0.0/4 dev %3")
                      .arg(clientV6, clientLinkLocal, device, QLatin1String(clientLan))) &&
               wire.install(device);
    }

private slots:
    // Each state's policy against every kind of traffic; `leaves` lists the kinds that reach
    // the wire. Neighbour discovery always may, and is not judged.
    void policiesOnTheWire_data()
    {
        using S = os::TunnelState;
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("lockdown");
        QTest::addColumn<bool>("allowLan");
        QTest::addColumn<bool>("tunnelResolversOnly");
        QTest::addColumn<QStringList>("leaves");
        const QStringList all{"ipv6", "linklocal6", "server",  "otherport", "icmp4",
                              "dhcp", "dns",        "service", "lan4",      "mdns"};
        QStringList allButIpv6 = all;
        allButIpv6.removeAll("ipv6");
        QStringList noLookups = allButIpv6;
        noLookups.removeAll("dns");
        const QStringList lan{"dhcp", "lan4", "mdns", "ipv6", "linklocal6"};
        QTest::newRow("connected: IPv6 blocked beside the tunnel")
            << int(S::Connected) << false << false << false << false << allButIpv6;
        QTest::newRow("connected, the tunnel's resolvers: no lookup beside the tunnel")
            << int(S::Connected) << false << false << false << true << noLookups;
        QTest::newRow("connected, kill switch") << int(S::Connected) << true << false << false
                                                << false << QStringList{"server", "dhcp"};
        QTest::newRow("connected, kill switch, local network")
            << int(S::Connected) << true << false << true << false << lan + QStringList{"server"};
        QTest::newRow("connecting, kill switch")
            << int(S::Connecting) << true << false << false << false
            << QStringList{"server", "service", "dhcp"};
        QTest::newRow("re-establishing, kill switch")
            << int(S::Reestablishing) << true << false << false << false
            << QStringList{"server", "service", "dhcp"};
        QTest::newRow("connecting, kill switch off: open")
            << int(S::Connecting) << false << false << false << false << all;
        QTest::newRow("cut") << int(S::Cut) << true << false << false << false
                             << QStringList{"dhcp"};
        QTest::newRow("cut, local network") << int(S::Cut) << true << false << true << false << lan;
        QTest::newRow("disconnected, lockdown")
            << int(S::Disconnected) << false << true << false << false << QStringList{"dhcp"};
        QTest::newRow("error, lockdown")
            << int(S::Error) << true << true << false << false << QStringList{"dhcp"};
        QTest::newRow("disconnected, lockdown, local network")
            << int(S::Disconnected) << false << true << true << false << lan;
        // The same machine without lockdown sends everything: the rows above can fail.
        QTest::newRow("disconnected, lockdown off: open")
            << int(S::Disconnected) << true << false << true << false << all;
    }
    void policiesOnTheWire()
    {
        if (!inner())
            return runInside(
                qPrintable(QStringLiteral("policiesOnTheWire:") + QTest::currentDataTag()));
        QFETCH(int, state);
        QFETCH(bool, killSwitch);
        QFETCH(bool, lockdown);
        QFETCH(bool, allowLan);
        QFETCH(bool, tunnelResolversOnly);
        QFETCH(QStringList, leaves);
        Wire wire;
        QString linkLocalPeer;
        QVERIFY(prepare(wire, linkLocalPeer));
        QVERIFY(sh("nft add table inet kvother && "
                   "nft 'add chain inet kvother keep { type filter hook output priority 0; }'"));
        const QString otherTable = shOutput("nft list table inet kvother");

        os::FirewallPolicy policy;
        policy.state = os::TunnelState(state);
        policy.killSwitch = killSwitch;
        policy.lockdown = lockdown;
        policy.allowLan = allowLan;
        policy.tunnelResolversOnly = tunnelResolversOnly;
        policy.endpoints << os::VpnEndpoint{QHostAddress(QLatin1String(peerV4)), serverPort,
                                            os::VpnEndpoint::Udp};
        policy.serviceEndpoints << os::VpnEndpoint{QHostAddress(QLatin1String(peerV4)), servicePort,
                                                   os::VpnEndpoint::Tcp};
        os::LinuxFirewall firewall;
        const os::FirewallResult applied = firewall.apply(policy);
        QVERIFY2(applied.result.outcome != os::SwitchResult::Failed,
                 qPrintable(applied.result.detail));
        QVERIFY(!applied.previous);
        QCOMPARE(shOutput("nft list tables").contains("korvane"), !policy.isOpen());

        QVERIFY(wire.reset());
        sendEverything(linkLocalPeer);
        for (const char* kind : Wire::KINDS) {
            const qint64 seen = wire.packets(kind);
            QVERIFY2(leaves.contains(QLatin1String(kind)) ? seen > 0 : seen == 0,
                     qPrintable(QStringLiteral("%1: %2 packets").arg(kind).arg(seen)));
        }

        // Reset, everything leaves again; the other table was never touched.
        const os::FirewallResult reset = firewall.reset();
        QCOMPARE(reset.previous.has_value(), !policy.isOpen());
        if (reset.previous)
            QCOMPARE(int(*reset.previous), state);
        QCOMPARE(int(firewall.reset().result.outcome), int(os::SwitchResult::NothingToDo));
        QVERIFY(wire.reset());
        sendEverything(linkLocalPeer);
        for (const char* kind : Wire::KINDS)
            QVERIFY2(wire.packets(kind) > 0, kind);
        QCOMPARE(shOutput("nft list table inet kvother"), otherTable);
    }

    // A second policy replaces the first in one step: one table, the second's rules, and the
    // first's state told as the one in force before. The platform puts the cut over the
    // tunnel's rules and back.
    void aSecondPolicyReplacesTheFirst()
    {
        if (!inner())
            return runInside("aSecondPolicyReplacesTheFirst");
        assertNotHostNetns();
        WindowsPlatform platform;
        os::FirewallPolicy connected;
        connected.state = os::TunnelState::Connected;
        connected.killSwitch = true;
        QCOMPARE(int(platform.guardTunnel(connected).outcome), int(os::SwitchResult::Done));
        QVERIFY(platform.isTunnelGuarded());
        QVERIFY(platform.turnOffInternet().success);
        QVERIFY(platform.haveDisabledNetDevicesByKillSwitch());
        QCOMPARE(shOutput("nft list tables").count("korvane"), 1);
        const QString rules = shOutput("nft list table inet korvane");
        QVERIFY2(rules.contains("korvane state 4") && !rules.contains("oiftype"),
                 qPrintable(rules));
        bool changed = false;
        QVERIFY(platform.turnOnInternet(changed).success && changed);
        QVERIFY(shOutput("nft list table inet korvane").contains("korvane state 2"));
        QCOMPARE(int(platform.unguardTunnel().outcome), int(os::SwitchResult::Done));
        QVERIFY(!shOutput("nft list tables").contains("korvane"));
        // A later process learns what a killed one left.
        os::FirewallPolicy cut;
        cut.state = os::TunnelState::Cut;
        QCOMPARE(int(os::LinuxFirewall().apply(cut).result.outcome), int(os::SwitchResult::Done));
        WindowsPlatform later;
        QVERIFY(later.turnOnInternet(changed).success && changed);
        QVERIFY(!shOutput("nft list tables").contains("korvane"));
    }

    // An earlier version's cut and tunnel rules, left in force by the upgrade, are gone with the
    // first pass of the new firewall, whatever that pass puts in force.
    void theTablesOfAnEarlierVersionGo()
    {
        if (!inner())
            return runInside("theTablesOfAnEarlierVersionGo");
        assertNotHostNetns();
        shOutput("nft add table inet korvane_killswitch; nft add table inet korvane_guard");
        QCOMPARE(shOutput("nft list tables").count("korvane_"), 2);
        QCOMPARE(int(os::LinuxFirewall().reset().result.outcome),
                 int(os::SwitchResult::NothingToDo));
        QVERIFY(!shOutput("nft list tables").contains("korvane"));
    }

    // Only the tunnel's own device carries traffic past armed rules: another program's tunnel
    // device is no way out. A device not known (or a name that is no device name, which must
    // not reach the rules' text) falls back to any tunnel device. What each device was handed
    // is read from its own counters (sent or, with no reader on the device, dropped by it).
    void onlyTheTunnelsOwnDevice_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("otherLeaves");
        QTest::newRow("ours named: the other is shut") << QStringLiteral("kvtun0") << false;
        QTest::newRow("not known: any tunnel") << QString() << true;
        QTest::newRow("no device name: any tunnel")
            << QStringLiteral("kvtun0\" accept; drop #") << true;
    }
    void onlyTheTunnelsOwnDevice()
    {
        if (!inner())
            return runInside(
                qPrintable(QStringLiteral("onlyTheTunnelsOwnDevice:") + QTest::currentDataTag()),
                true);
        QFETCH(QString, device);
        QFETCH(bool, otherLeaves);
        assertNotHostNetns();
        QVERIFY(sh("for i in 0 1; do ip tuntap add dev kvtun$i mode tun && "
                   "ip addr add 10.77.$i.2/24 dev kvtun$i && ip link set kvtun$i up; done"));
        const auto handed = [](const char* name) {
            const QString base = QStringLiteral("/sys/class/net/%1/statistics/").arg(name);
            return shOutput("cat " + base + "tx_packets").toLongLong() +
                   shOutput("cat " + base + "tx_dropped").toLongLong();
        };
        os::FirewallPolicy policy;
        policy.state = os::TunnelState::Connected;
        policy.killSwitch = true;
        policy.tunnelDevice = device;
        WindowsPlatform platform;
        QCOMPARE(int(platform.guardTunnel(policy).outcome), int(os::SwitchResult::Done));
        const qint64 ours = handed("kvtun0");
        const qint64 other = handed("kvtun1");
        for (int i = 0; i < 3; ++i) {
            sendUdp(QStringLiteral("10.77.0.1"), 9);
            sendUdp(QStringLiteral("10.77.1.1"), 9);
        }
        QVERIFY2(handed("kvtun0") - ours >= 3, qPrintable(shOutput("nft list ruleset")));
        QCOMPARE(handed("kvtun1") - other >= 3, otherLeaves);
        QCOMPARE(handed("kvtun1") == other, !otherLeaves);
        QCOMPARE(int(platform.unguardTunnel().outcome), int(os::SwitchResult::Done));
        QVERIFY(sh("ip link del kvtun0 && ip link del kvtun1"));
    }

    // Only the named device counts, and only when it is a layer-3 tunnel device: a veth link
    // under the name, a missing name or a deleted device tell nothing.
    void tunnelTrafficCountsTheNamedTunnelOnly()
    {
        if (!inner())
            return runInside("tunnelTrafficCountsTheNamedTunnelOnly", true);
        assertNotHostNetns();
        os::NetlinkTunnelTraffic traffic;
        QCOMPARE(traffic.receivedPackets(QStringLiteral("kvtun0")), qint64(-1));
        QCOMPARE(traffic.receivedPackets(QString()), qint64(-1));
        QVERIFY(sh("ip tuntap add dev kvtun0 mode tun && ip link set kvtun0 up"));
        QVERIFY(sh("ip link add kvveth0 type veth peer name kvveth1"));
        QCOMPARE(traffic.receivedPackets(QStringLiteral("kvtun0")), qint64(0));
        QCOMPARE(traffic.receivedPackets(QStringLiteral("kvveth0")), qint64(-1));
        QCOMPARE(traffic.receivedPackets(QStringLiteral("kvtun1")), qint64(-1));
        QVERIFY(sh("ip link del kvtun0 && ip link del kvveth0"));
        QCOMPARE(traffic.receivedPackets(QStringLiteral("kvtun0")), qint64(-1));
    }
};

QTEST_GUILESS_MAIN(TestTunnelFacilitiesNetns)
#include "test_tunnel_facilities_netns.moc"
