/*
 * Feeds TunnelResolvers::fromOpenVpnOutput a text log built from push-reply lines and a
 * device-opened block. It then compares the device name and server list it extracts with each
 * row's expected values. The rows cover server order, IPv6 servers, dns server options taking over
 * from dhcp-option DNS, replies split over two messages and repeats after a restart. They also
 * cover refused values, the limit of eight servers and a device name that appears inside a
 * certificate line.
 */
#include "tunnel_resolvers.h"

#include <QtTest>

using korvane::TunnelResolvers;

class TestTunnelResolvers : public QObject
{
    Q_OBJECT

private slots:
    void pushedServersAreRead_data();
    void pushedServersAreRead();
};

namespace {

// Wraps a comma-separated option list in one log line whose reply ends at the closing quote, which
// the 'a quote ends the reply' row depends on.
QString push(const QString& options)
{
    return QStringLiteral("2026-01-01 10:00:00 PUSH: Received control message: 'PUSH_REPLY,%1'\n")
        .arg(options);
}

// The device name the rows expect, tun3, comes from this block; the row without it expects an
// empty device.
const QString opened = QStringLiteral("2026-01-01 10:00:00 TUN/TAP device tun3 opened\n"
                                      "2026-01-01 10:00:00 Initialization Sequence Completed\n");

} // namespace

void TestTunnelResolvers::pushedServersAreRead_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("servers");

    QTest::newRow("dhcp-option DNS, in order")
        << push("redirect-gateway def1,dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.2,"
                "route-gateway 10.8.0.1") +
               opened
        << "tun3" << QStringList{"10.8.0.1", "10.8.0.2"};
    QTest::newRow("DNS6 beside DNS")
        << push("dhcp-option DNS6 fd00::53,dhcp-option DNS 10.8.0.1") + opened << "tun3"
        << QStringList{"fd00::53", "10.8.0.1"};
    // As the expected list shows, the dns server entries push out the dhcp-option DNS one and are
    // ordered with priority -1 before 1. Their ports are dropped, and the resolve-domains entry
    // adds no address.
    QTest::newRow("dns server options win, by priority, ports dropped")
        << push("dhcp-option DNS 10.8.0.9,dns server 1 address 10.8.0.2:53,"
                "dns server -1 address 10.8.0.1 [fd00::53]:53,dns server 1 resolve-domains x") +
               opened
        << "tun3" << QStringList{"10.8.0.1", "fd00::53", "10.8.0.2"};
    QTest::newRow("no DNS pushed")
        << push("redirect-gateway def1,topology subnet") + opened << "tun3" << QStringList{};
    QTest::newRow("nothing pushed (verbosity too low)") << opened << "tun3" << QStringList{};
    QTest::newRow("reply in two messages")
        << push("dhcp-option DNS 10.8.0.1,push-continuation 2") +
               push("dhcp-option DNS 10.8.0.2,push-continuation 1") + opened
        << "tun3" << QStringList{"10.8.0.1", "10.8.0.2"};
    QTest::newRow("repeated push after a restart counts once")
        << push("dhcp-option DNS 10.8.0.1") + opened + push("dhcp-option DNS 10.8.0.1") + opened
        << "tun3" << QStringList{"10.8.0.1"};
    QTest::newRow("hostile values are dropped")
        << push("dhcp-option DNS 127.0.0.1,dhcp-option DNS 0.0.0.0,dhcp-option DNS ns.example,"
                "dhcp-option DNS 224.0.0.1,dhcp-option DNS 10.8.0.1 extra,"
                "dhcp-option DNS 10.8.0.7") +
               opened
        << "tun3" << QStringList{"10.8.0.7"};
    QTest::newRow("a quote ends the reply")
        << push("dhcp-option DNS 10.8.0.1' dhcp-option DNS 10.8.0.66") + opened << "tun3"
        << QStringList{"10.8.0.1"};
    QString many;
    for (int i = 1; i <= 12; ++i)
        many += QStringLiteral("dhcp-option DNS 10.8.0.%1,").arg(i);
    QTest::newRow("at most eight servers")
        << push(many) + opened << "tun3"
        << QStringList{"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4",
                       "10.8.0.5", "10.8.0.6", "10.8.0.7", "10.8.0.8"};
    // The certificate lines mention another device both before the push and after the real opened
    // block, yet tun3 is expected, so only a real device line counts.
    QTest::newRow("a server certificate naming another device, at a renegotiation")
        << QStringLiteral("2026-01-01 10:00:00 VERIFY OK: depth=0, CN=TUN/TAP device other0 "
                          "opened\n") +
               push("dhcp-option DNS 10.8.0.1") + opened +
               QStringLiteral("2026-01-01 10:01:00 VERIFY OK: depth=0, CN=TUN/TAP device other0 "
                              "opened\n")
        << "tun3" << QStringList{"10.8.0.1"};
    QTest::newRow("no device line")
        << push("dhcp-option DNS 10.8.0.1") << "" << QStringList{"10.8.0.1"};
}

void TestTunnelResolvers::pushedServersAreRead()
{
    QFETCH(QString, output);
    QFETCH(QString, device);
    QFETCH(QStringList, servers);

    const TunnelResolvers resolvers = TunnelResolvers::fromOpenVpnOutput(output);
    QStringList read;
    // Servers are compared as strings, so an IPv6 server is matched in the form
    // QHostAddress::toString gives.
    for (const QHostAddress& server : resolvers.servers)
        read << server.toString();
    QCOMPARE(resolvers.device, device);
    QCOMPARE(read, servers);
}

QTEST_APPLESS_MAIN(TestTunnelResolvers)
#include "test_tunnel_resolvers.moc"
