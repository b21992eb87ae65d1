// The tunnel facilities for real, inside network namespaces made for each test: the tunnel
// rules of ours against what leaves the client's link, counted on the wire (an egress counter on
// the link itself, after every rule of the host), for each policy and again after the rules are
// lifted; and the tunnel devices' received counter.
// The outer run (in the starting namespace) only makes the namespaces and runs the same test
// function again inside the first; that inner run checks the guard before it changes anything.

#include "os/linux/linux_network_guard.h"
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
const quint16 serverPort = 1194;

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
    static constexpr const char* KINDS[] = {"ipv6",  "linklocal6", "server", "otherport",
                                            "icmp4", "dhcp",       "dns"};

    bool install(const QString& device)
    {
        return sh(QStringLiteral("nft -f - <<'EOF'\n"
                                 "table netdev kvwire {\n"
                                 "  counter ipv6 {}\n counter linklocal6 {}\n counter server {}\n"
                                 "  counter otherport {}\n counter icmp4 {}\n counter dhcp {}\n"
                                 "  counter dns {}\n"
                                 "  chain out { type filter hook egress device \"%1\" priority 0;\n"
                                 "    ip6 daddr fe80::/10 counter name linklocal6\n"
                                 "    ip6 daddr fd00::/8 counter name ipv6\n"
                                 "    ip daddr %2 udp dport %3 counter name server\n"
                                 "    ip daddr %2 udp dport %4 counter name otherport\n"
                                 "    ip daddr %2 icmp type echo-request counter name icmp4\n"
                                 "    udp sport 68 udp dport 67 counter name dhcp\n"
                                 "    ip daddr %2 udp dport 53 counter name dns\n"
                                 "    ip daddr %2 tcp dport 53 counter name dns\n"
                                 "  }\n"
                                 "}\n"
                                 "EOF")
                      .arg(device, QLatin1String(peerV4))
                      .arg(serverPort)
                      .arg(serverPort + 1));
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
    QTcpSocket lookup; // a lookup over TCP: its first segment is what counts
    lookup.connectToHost(QLatin1String(peerV4), 53);
    lookup.waitForConnected(500);
    QProcess::execute("ping", {"-c", "2", "-i", "0.2", "-W", "1", "-q", peerV4});
    QProcess::execute("ping", {"-6", "-c", "2", "-i", "0.2", "-W", "1", "-q", linkLocalPeer});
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
                                                 "nodad && ip -6 addr add %2/64 dev $dev nodad")
                                      .arg(QLatin1String(peerV6), QLatin1String(peerLinkLocal))});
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
                                 "ip -6 addr add %2/64 dev %3 nodad")
                      .arg(clientV6, clientLinkLocal, device)) &&
               wire.install(device);
    }

private slots:
    // Each policy against every kind of traffic; `leaves` lists the kinds that reach the wire.
    void policiesOnTheWire_data()
    {
        QTest::addColumn<bool>("blockIpv6");
        QTest::addColumn<bool>("armed");
        QTest::addColumn<bool>("tunnelResolversOnly");
        QTest::addColumn<QStringList>("leaves");
        QTest::newRow("IPv6 blocked beside the tunnel")
            << true << false << false
            << QStringList{"linklocal6", "server", "otherport", "icmp4", "dhcp", "dns"};
        QTest::newRow("the tunnel's resolvers in force: no lookup beside the tunnel")
            << true << false << true
            << QStringList{"linklocal6", "server", "otherport", "icmp4", "dhcp"};
        QTest::newRow("kill switch armed")
            << true << true << false << QStringList{"linklocal6", "server", "dhcp"};
        QTest::newRow("kill switch armed, IPv6 asked open: still blocked")
            << false << true << false << QStringList{"linklocal6", "server", "dhcp"};
    }
    void policiesOnTheWire()
    {
        if (!inner())
            return runInside(
                qPrintable(QStringLiteral("policiesOnTheWire:") + QTest::currentDataTag()));
        QFETCH(bool, blockIpv6);
        QFETCH(bool, armed);
        QFETCH(bool, tunnelResolversOnly);
        QFETCH(QStringList, leaves);
        Wire wire;
        QString linkLocalPeer;
        QVERIFY(prepare(wire, linkLocalPeer));
        QVERIFY(sh("nft add table inet kvother && "
                   "nft 'add chain inet kvother keep { type filter hook output priority 0; }'"));
        const QString otherTable = shOutput("nft list table inet kvother");

        os::GuardPolicy policy;
        policy.blockIpv6 = blockIpv6;
        policy.armed = armed;
        policy.tunnelResolversOnly = tunnelResolversOnly;
        os::VpnEndpoint server;
        server.address = QHostAddress(QLatin1String(peerV4));
        server.port = serverPort;
        policy.endpoints << server;
        WindowsPlatform platform;
        QVERIFY(!platform.isTunnelGuarded());
        QCOMPARE(int(platform.guardTunnel(policy).outcome), int(os::SwitchResult::Done));
        QVERIFY(platform.isTunnelGuarded());

        QVERIFY(wire.reset());
        sendEverything(linkLocalPeer);
        for (const char* kind : Wire::KINDS) {
            const qint64 seen = wire.packets(kind);
            QVERIFY2(leaves.contains(QLatin1String(kind)) ? seen > 0 : seen == 0,
                     qPrintable(QStringLiteral("%1: %2 packets").arg(kind).arg(seen)));
        }

        // Lifted, everything leaves again; the other table was never touched.
        QCOMPARE(int(platform.unguardTunnel().outcome), int(os::SwitchResult::Done));
        QVERIFY(!platform.isTunnelGuarded());
        QCOMPARE(int(platform.unguardTunnel().outcome), int(os::SwitchResult::NothingToDo));
        QVERIFY(wire.reset());
        sendEverything(linkLocalPeer);
        for (const char* kind : Wire::KINDS)
            QVERIFY2(wire.packets(kind) > 0, kind);
        QCOMPARE(shOutput("nft list table inet kvother"), otherTable);
    }

    // Laying a second policy replaces the first in one step: one table, the second's rules.
    void aSecondPolicyReplacesTheFirst()
    {
        if (!inner())
            return runInside("aSecondPolicyReplacesTheFirst");
        assertNotHostNetns();
        WindowsPlatform platform;
        os::GuardPolicy armed;
        armed.armed = true;
        QCOMPARE(int(platform.guardTunnel(armed).outcome), int(os::SwitchResult::Done));
        os::GuardPolicy open;
        QCOMPARE(int(platform.guardTunnel(open).outcome), int(os::SwitchResult::Done));
        const QString tables = shOutput("nft list tables");
        QCOMPARE(tables.count("korvane_guard"), 1);
        const QString rules = shOutput("nft list table inet korvane_guard");
        QVERIFY2(!rules.contains("udp sport 68"), qPrintable(rules));
        QVERIFY2(rules.contains("meta nfproto ipv6 drop"), qPrintable(rules));
        QCOMPARE(int(platform.unguardTunnel().outcome), int(os::SwitchResult::Done));
        QVERIFY(!shOutput("nft list tables").contains("korvane_guard"));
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
        os::GuardPolicy policy;
        policy.armed = true;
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
