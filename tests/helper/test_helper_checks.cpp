// The helper's own checks of what callers hand it: OpenVPN configurations and typed arguments.

#include "call_checks.h"
#include "openvpn_config_check.h"

#include <QtTest>

#include <net/if.h>

using namespace korvane;

namespace {

const char pem[] = "-----BEGIN CERTIFICATE-----\nQUJDREVGR0g=\n-----END CERTIFICATE-----";

QString blocks()
{
    return QStringLiteral("<ca>\n%1\n</ca>\n<cert>\n%1\n</cert>\n<key>\n%1\n</key>\n")
        .arg(QLatin1String(pem));
}

/// The program's own templates, as the interface fills them.
QString udpTemplate()
{
    // The trailing spaces after "client" and "dev tun", and "comp-lzo" given both bare and as
    // "comp-lzo no", stay as they are. This row must pass, so the checker has to accept the
    // spacing and the repeats of the filled-in template.
    return QStringLiteral("client \ndev tun \nproto udp\nremote 198.18.2.2 1194\n"
                          "resolv-retry infinite\nnobind\npersist-key\npersist-tun\n"
                          "remote-cert-tls server\ncomp-lzo\nverb 1\ntun-mtu 1500\n"
                          "tun-mtu-extra 32\nmssfix 1450\nping 15\nping-restart 0\n"
                          "ping-timer-rem\nreneg-sec 0\ncomp-lzo no\npull\nfast-io\n"
                          "cipher AES-256-CBC\n\n") +
           blocks();
}

} // namespace

// Data-driven QtTest class: each *_data slot fills a table, and QtTest runs the slot of the same
// name once per row, which reads the columns back with QFETCH.
class TestHelperChecks : public QObject
{
    Q_OBJECT

private slots:
    void configurations_data();
    void configurations();
    void tunnelRoutes_data();
    void tunnelRoutes();
    void dialUpValues_data();
    void dialUpValues();
    void firewallPolicies_data();
    void firewallPolicies();
    void resolverValues_data();
    void resolverValues();
};

void TestHelperChecks::configurations_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("reason"); // empty: passes

    // A default-constructed, empty QString: the expected reason of every row that must pass.
    const QString ok;
    QTest::newRow("udp template") << udpTemplate() << ok;
    // Gives every line a CRLF ending. The first replace turns each existing "\r\n" into "\r\r\n",
    // and the second folds that back, so "client\r\n" stays "client\r\n" while the lines of
    // blocks() gain their \r. The row passes, so a \r just before \n is accepted as part of the
    // line end.
    QTest::newRow("tcp template, CRLF lines")
        << QString(
               QStringLiteral("client\r\ndev tun\r\nproto tcp\r\nremote vpn.example.com 1194\r\n") +
               blocks())
               .replace(QLatin1String("\n"), QLatin1String("\r\n"))
               .replace(QLatin1String("\r\r"), QLatin1String("\r"))
        << ok;
    // Lines starting with '#' or ';' are skipped as comments, and a tab separates a word as a
    // space does; "explicit-exit-notify 2" is among the accepted directives.
    QTest::newRow("comments, tabs and exit notification")
        << QStringLiteral("# ours\n;also ours\nclient\n\tverb\t3\nexplicit-exit-notify 2\n") << ok;

    const auto line = [](int n, const char* why) {
        return QStringLiteral("OpenVPN configuration refused: line %1: %2")
            .arg(n)
            .arg(QLatin1String(why));
    };
    // The forbidden directive sits after "client", so the reported number is 2. The lines are
    // counted from 1, and the accepted lines before it count too.
    QTest::newRow("up runs a shell")
        << QStringLiteral("client\nup /bin/sh\n") << line(2, "'up' runs a program");
    QTest::newRow("down") << QStringLiteral("down /x\n") << line(1, "'down' runs a program");
    QTest::newRow("plugin") << QStringLiteral("plugin /tmp/x.so\n")
                            << line(1, "'plugin' runs a program");
    QTest::newRow("script-security")
        << QStringLiteral("script-security 2\n") << line(1, "'script-security' runs a program");
    QTest::newRow("management") << QStringLiteral("management /tmp/s unix\n")
                                << line(1, "'management' opens a control channel");
    QTest::newRow("management-hold") << QStringLiteral("management-hold\n")
                                     << line(1, "'management-hold' opens a control channel");
    QTest::newRow("log") << QStringLiteral("log /etc/passwd\n") << line(1, "'log' names a file");
    QTest::newRow("config") << QStringLiteral("config /etc/x.conf\n")
                            << line(1, "'config' names a file");
    QTest::newRow("cd") << QStringLiteral("cd /\n") << line(1, "'cd' names a file");
    QTest::newRow("chroot") << QStringLiteral("chroot /tmp\n") << line(1, "'chroot' names a file");
    QTest::newRow("key from a file")
        << QStringLiteral("key /root/k.pem\n") << line(1, "'key' names a file");
    // A leading "--" is not stripped before the lookup: "--up" fails as an unknown word rather
    // than matching 'up'.
    QTest::newRow("double-dash spelling")
        << QStringLiteral("--up /bin/sh\n") << line(1, "'--up' is not an allowed directive");
    QTest::newRow("unknown directive") << QStringLiteral("route-nopull-x\n")
                                       << line(1, "'route-nopull-x' is not an allowed directive");
    // Any quote or backslash in a line is refused outright, so the arguments never need unquoting
    // before they are checked.
    QTest::newRow("quoted argument") << QStringLiteral("remote \"a b\" 1194\n")
                                     << line(1, "quotes, escapes or control characters");
    QTest::newRow("escape") << QStringLiteral("remote a\\ b\n")
                            << line(1, "quotes, escapes or control characters");
    QTest::newRow("NUL inside a line")
        << QStringLiteral("verb 1") + QChar(0) + QStringLiteral("up /bin/sh\n")
        << line(1, "quotes, escapes or control characters");
    QTest::newRow("carriage return inside a line")
        << QStringLiteral("verb 1\rup /bin/sh\n")
        << line(1, "quotes, escapes or control characters");
    // A character outside ASCII, here an accented letter in a host name, falls under the same
    // reason as control characters.
    QTest::newRow("non-ASCII") << QStringLiteral("remote v\u00e9.example\n")
                               << line(1, "quotes, escapes or control characters");
    // An underscore is outside the characters accepted in a 'remote' host.
    QTest::newRow("host with an underscore")
        << QStringLiteral("remote a_b.example 1194\n")
        << line(1, "the arguments of 'remote' are not of the allowed form");
    // 70000 is above 65535, the largest TCP or UDP port.
    QTest::newRow("port out of range")
        << QStringLiteral("remote a.example 70000\n")
        << line(1, "the arguments of 'remote' are not of the allowed form");
    // 'dev' accepts the tun device form used by both templates and refuses a name such as eth0.
    QTest::newRow("device that is not tun")
        << QStringLiteral("dev eth0\n")
        << line(1, "the arguments of 'dev' are not of the allowed form");
    // 'verb' takes exactly one word, so an extra word after the level is refused with the form
    // reason.
    QTest::newRow("verbosity with a second word")
        << QStringLiteral("verb 1 up\n")
        << line(1, "the arguments of 'verb' are not of the allowed form");
    // "verb " plus 300 digits makes a line of 305 characters, over the 250 limit.
    QTest::newRow("long line") << QStringLiteral("verb ") + QString(300, QLatin1Char('1'))
                               << line(1, "longer than 250 characters");
    // Only the <ca>, <cert> and <key> blocks seen in blocks() pass; <tls-auth> is refused by its
    // tag.
    QTest::newRow("tls-auth block") << QStringLiteral("<tls-auth>\nx\n</tls-auth>\n")
                                    << line(1, "inline block '<tls-auth>' is not allowed");
    // A block with no closing tag is reported at the line of its opening tag.
    QTest::newRow("unclosed block")
        << QStringLiteral("<ca>\n%1\n").arg(QLatin1String(pem)) << line(1, "<ca> is not closed");
    // Each inline block must hold exactly one BEGIN/END pair; two copies of pem make the block
    // fail.
    QTest::newRow("two PEM blocks in one")
        << QStringLiteral("<ca>\n%1\n%1\n</ca>\n").arg(QLatin1String(pem))
        << line(1, "<ca> must hold exactly one PEM block");
    // A line that is not part of the PEM block makes the whole block fail the one-block rule. A
    // directive placed inside a block is therefore refused as block content and never read as a
    // directive.
    QTest::newRow("directive hidden in a block")
        << QStringLiteral("<key>\n%1\nup /bin/sh\n</key>\n").arg(QLatin1String(pem))
        << line(1, "<key> must hold exactly one PEM block");
    QTest::newRow("control character after a closing tag")
        << QStringLiteral("<ca>\n%1\n</ca>\x0b\n").arg(QLatin1String(pem))
        << line(5, "quotes, escapes or control characters");
    QTest::newRow("second key block")
        << blocks() + QStringLiteral("<key>\n%1\n</key>\n").arg(QLatin1String(pem))
        << line(16, "a second <key> block");
    // Settings that weaken the tunnel, and the safe forms beside them.
    const auto weak = [&](const char* name, const char* directive, const char* why) {
        QTest::newRow(name) << QStringLiteral("client\n%1\n").arg(QLatin1String(directive))
                            << line(2, why);
    };
    weak("no cipher", "cipher none",
         "'cipher none' leaves the tunnel without encryption or integrity");
    // "NONE" in capitals is caught, while the reason spells it 'auth none'.
    weak("no digest", "auth NONE", "'auth none' leaves the tunnel without encryption or integrity");
    // 'none' is refused even as one entry of a colon-separated list that also holds a real cipher.
    weak("no data cipher", "data-ciphers AES-256-GCM:none",
         "'data-ciphers none' leaves the tunnel without encryption or integrity");
    weak("no fallback cipher", "data-ciphers-fallback none",
         "'data-ciphers-fallback none' leaves the tunnel without encryption or integrity");
    // Versions 1.0 and 1.1 are refused as minimums, even with "or-highest", and 1.1 is refused as
    // a maximum.
    weak("TLS 1.0", "tls-version-min 1.0", "'tls-version-min' allows TLS below 1.2");
    weak("TLS 1.1 or highest", "tls-version-min 1.1 or-highest",
         "'tls-version-min' allows TLS below 1.2");
    weak("TLS at most 1.1", "tls-version-max 1.1", "'tls-version-max' allows TLS below 1.2");
    const char* compresses = "compresses, which lets the tunnel's contents be guessed";
    // qPrintable's pointer stays valid only to the end of the whole weak(...) expression. That is
    // long enough, because line() copies the text into a QString through arg() before weak
    // returns.
    weak("comp-lzo yes", "comp-lzo yes",
         qPrintable(QStringLiteral("'comp-lzo' %1").arg(QLatin1String(compresses))));
    weak("comp-lzo adaptive", "comp-lzo adaptive",
         qPrintable(QStringLiteral("'comp-lzo' %1").arg(QLatin1String(compresses))));
    weak("compress lz4-v2", "compress lz4-v2",
         qPrintable(QStringLiteral("'compress' %1").arg(QLatin1String(compresses))));
    weak("compress lzo", "compress lzo",
         qPrintable(QStringLiteral("'compress' %1").arg(QLatin1String(compresses))));
    weak("allow-compression yes", "allow-compression yes",
         qPrintable(QStringLiteral("'allow-compression' %1").arg(QLatin1String(compresses))));
    const char* self = "'remote' names this machine itself";
    weak("remote on loopback", "remote 127.0.0.1 1194", self);
    weak("remote elsewhere on loopback", "remote 127.8.9.1 1194", self);
    weak("remote on IPv6 loopback", "remote ::1 1194", self);
    weak("remote on the unspecified address", "remote 0.0.0.0 1194", self);
    // A third word giving the protocol is allowed after the port; the host alone is what is
    // refused.
    weak("remote on IPv6's unspecified address", "remote :: 1194 udp", self);
    // An IPv4-mapped IPv6 address of loopback is caught like the plain IPv4 one.
    weak("remote on mapped loopback", "remote ::ffff:127.0.0.1 1194", self);
    // The name is matched without regard to case ("LocalHost"), and the same goes for any name
    // ending in localhost, even with a trailing dot.
    weak("remote on localhost", "remote LocalHost 1194", self);
    weak("remote under localhost", "remote vpn.localhost. 1194", self);
    // These forms turn on only compression framing and must pass, unlike "comp-lzo yes" or
    // "compress lzo" above.
    QTest::newRow("framing without compression")
        << QStringLiteral("comp-lzo no\ncomp-lzo\ncompress\ncompress stub-v2\n") << ok;
    // "nonelocalhost.example" must pass. This shows that 'localhost' is matched only as a whole
    // label, since the name merely contains those letters.
    QTest::newRow("TLS 1.2 at least, strong ciphers")
        << QStringLiteral("tls-version-min 1.2 or-highest\ntls-version-min 1.3\n"
                          "data-ciphers AES-256-GCM:CHACHA20-POLY1305\nauth SHA256\n"
                          "remote 198.18.2.2 1194\nremote nonelocalhost.example 1194\n")
        << ok;
    // maxConfigBytes + 1 single-byte '#' characters make a text one byte over the limit. The
    // expected reason has no line number, so the size refusal is given in place of any line-level
    // one. The message also ties maxConfigBytes to 65536.
    QTest::newRow("too long") << QString(helper::maxConfigBytes + 1, QLatin1Char('#'))
                              << QStringLiteral(
                                     "OpenVPN configuration refused: longer than 65536 bytes");
}

void TestHelperChecks::configurations()
{
    QFETCH(QString, config);
    QFETCH(QString, reason);
    const helper::ConfigCheck check = helper::checkOpenVpnConfig(config);
    QCOMPARE(check.reason, reason);
    // ok must be true exactly when reason is empty, so a passing check carries no text and every
    // refusal has one.
    QCOMPARE(check.ok, reason.isEmpty());
}

void TestHelperChecks::tunnelRoutes_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<uint>("index");
    QTest::addColumn<QString>("reason");

    // "lo" stands for the helper's own tunnel device.
    const uint lo = if_nametoindex("lo");
    // The one reason shared by every destination that is not one of the four /1 halves, unparsable
    // ones included.
    const QString notHalf =
        QStringLiteral("only the halves of the tunnel's default route may be laid");
    QTest::newRow("lower IPv4 half") << "0.0.0.0" << 1 << "" << lo << "";
    QTest::newRow("upper IPv4 half") << "128.0.0.0" << 1 << "" << lo << "";
    QTest::newRow("lower IPv6 half") << "::" << 1 << "" << lo << "";
    QTest::newRow("upper IPv6 half") << "8000::" << 1 << "" << lo << "";
    // The full default route, prefix 0, is refused; only the halves are accepted.
    QTest::newRow("default route") << "0.0.0.0" << 0 << "" << lo << notHalf;
    QTest::newRow("a network of the LAN") << "192.168.1.0" << 24 << "" << lo << notHalf;
    // An unparsable destination gives a null QHostAddress, refused with the same reason.
    QTest::newRow("no address") << "not-an-address" << 1 << "" << lo << notHalf;
    // The IPv4-mapped form of an upper half is refused: the halves must be given in their own
    // family.
    QTest::newRow("mapped IPv4 upper half") << "::ffff:128.0.0.0" << 1 << "" << lo << notHalf;
    QTest::newRow("scoped IPv6 half") << "::%:" << 1 << "" << lo << notHalf;
    // Tunnel routes go straight onto the device, so any gateway is refused even when the
    // destination is a valid half.
    QTest::newRow("with a gateway")
        << "0.0.0.0" << 1 << "198.18.1.1" << lo << "a tunnel route has no gateway";
    // 999999 is neither the index listed for "lo" nor accepted by the predicate. Index 0 (what
    // if_nametoindex returns for an unknown name) is refused with the same wording.
    QTest::newRow("another device")
        << "::" << 1 << "" << 999999u << "interface 999999 is not a tunnel device of ours";
    QTest::newRow("no device") << "8000::" << 1 << "" << 0u
                               << "interface 0 is not a tunnel device of ours";
}

void TestHelperChecks::tunnelRoutes()
{
    QFETCH(QString, destination);
    QFETCH(int, prefix);
    QFETCH(QString, gateway);
    QFETCH(uint, index);
    QFETCH(QString, reason);
    os::RouteRow row;
    row.destination = QHostAddress(destination);
    row.prefixLength = prefix;
    // An empty gateway column means no gateway, given as a default-constructed, null QHostAddress.
    row.gateway = gateway.isEmpty() ? QHostAddress() : QHostAddress(gateway);
    row.interfaceIndex = index;
    const quint32 lo = if_nametoindex("lo");
    // The check gets the devices counted as ours (name to index) and a predicate that accepts only
    // lo's index as a tunnel device.
    QCOMPARE(helper::call_checks::tunnelRoute(row, {{QStringLiteral("lo"), lo}},
                                              [lo](quint32 i) { return i == lo; }),
             reason);
}

void TestHelperChecks::dialUpValues_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("entryReason");
    QTest::addColumn<QString>("dialReason");

    // entryValues checks host and user, and dialValues checks user and password. A bad host
    // therefore fails only the first, a bad password only the second, and a bad user both.
    const QString badHost = QStringLiteral("the server is not a plain host name or address");
    const QString badUser = QStringLiteral("unusable user name");
    QTest::newRow("plain") << "vpn.example.com"
                           << "kv-dialup"
                           << "s3cret pass"
                           << ""
                           << "";
    QTest::newRow("host with a newline") << "vpn.example.com\n"
                                         << "u"
                                         << "p" << badHost << "";
    QTest::newRow("host with a space") << "vpn example"
                                       << "u"
                                       << "p" << badHost << "";
    // Wildcard or typed identities such as "%any" or "keyid:ab" are refused as user names by both
    // checks.
    QTest::newRow("wildcard user") << "vpn.example.com"
                                   << "%any"
                                   << "p" << badUser << badUser;
    QTest::newRow("typed user") << "vpn.example.com"
                                << "keyid:ab"
                                << "p" << badUser << badUser;
    // A newline in the password fails only dialValues, since entryValues never sees the password.
    QTest::newRow("password with a newline") << "vpn.example.com"
                                             << "u"
                                             << "p\nq"
                                             << ""
                                             << "unusable password";
}

void TestHelperChecks::dialUpValues()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, entryReason);
    QFETCH(QString, dialReason);
    const QString entry = QStringLiteral("KORVANE");
    QCOMPARE(helper::call_checks::entryValues(entry, host, user), entryReason);
    QCOMPARE(helper::call_checks::dialValues(entry, user, password), dialReason);
    // Independent of the row, an entry name holding a newline is always refused, and this is
    // checked again in every row.
    QCOMPARE(helper::call_checks::entryName(QStringLiteral("KOR\nVANE")),
             QStringLiteral("unusable entry name"));
}

void TestHelperChecks::firewallPolicies_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("device");

    const QString notPlain = QStringLiteral("an endpoint is not a plain unicast address");
    // The address and port columns fill the second of two endpoints. The first is always a valid
    // UDP one, so each refusal proves that entries past the first are checked as well.
    QTest::newRow("IPv4 server") << "198.18.2.2" << 1194 << ""
                                 << "lo";
    QTest::newRow("IPv6 server") << "2001:db8::2" << 500 << ""
                                 << "lo";
    // An empty address gives a null QHostAddress, refused as not a plain unicast address.
    QTest::newRow("no address") << "" << 1194 << notPlain << "lo";
    QTest::newRow("rule text") << "198.18.2.2 accept" << 1194 << notPlain << "lo";
    QTest::newRow("scoped") << "fe80::1%eth0" << 1194 << notPlain << "lo";
    QTest::newRow("any") << "0.0.0.0" << 1194 << notPlain << "lo";
    QTest::newRow("broadcast") << "255.255.255.255" << 1194 << notPlain << "lo";
    QTest::newRow("multicast") << "ff02::1" << 1194 << notPlain << "lo";
    QTest::newRow("loopback") << "127.0.0.1" << 1194 << notPlain << "lo";
    // An empty tunnel device is accepted: a connected policy with the kill switch on may name no
    // device.
    QTest::newRow("tunnel device not known") << "198.18.2.2" << 1194 << ""
                                             << "";
    // Device refusals carry the prefix "the tunnel device: " before the device check's own reason.
    QTest::newRow("tunnel device with a line break")
        << "198.18.2.2" << 1194 << "the tunnel device: the device is not a device name"
        << "lo\n";
    QTest::newRow("tunnel device as rule text")
        << "198.18.2.2" << 1194 << "the tunnel device: the device is not a device name"
        << "lo\" accept";
    // eth0 is a valid device name but is not in the own-devices list, so it gets the second kind
    // of device reason.
    QTest::newRow("another device as the tunnel")
        << "198.18.2.2" << 1194 << "the tunnel device: the device is not a tunnel device of ours"
        << "eth0";
    // Port 0 is refused as no port, even with a good address.
    QTest::newRow("no port") << "198.18.2.2" << 0 << "an endpoint has no port"
                             << "lo";
}

void TestHelperChecks::firewallPolicies()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QString, reason);
    QFETCH(QString, device);
    os::FirewallPolicy policy;
    policy.state = os::TunnelState::Connected;
    policy.killSwitch = true;
    policy.tunnelDevice = device;
    policy.endpoints = {{QHostAddress(QStringLiteral("198.18.9.9")), 4500, os::VpnEndpoint::Udp},
                        {QHostAddress(address), quint16(port), os::VpnEndpoint::Tcp}};
    // "lo" stands for the helper's own tunnel device.
    const quint32 lo = if_nametoindex("lo");
    const helper::call_checks::OwnDevices ours{{QStringLiteral("lo"), lo}};
    const auto isTunnel = [lo](quint32 i) { return i == lo; };
    QCOMPARE(helper::call_checks::firewallPolicy(policy, ours, isTunnel), reason);
    // The connect's own endpoints are checked alike.
    os::FirewallPolicy connecting;
    // This policy sets only serviceEndpoints and no tunnel device. The device rows therefore pass
    // here, and only the rows with endpoint faults fail.
    connecting.serviceEndpoints = policy.endpoints;
    QCOMPARE(helper::call_checks::firewallPolicy(connecting, ours, isTunnel).isEmpty(),
             reason.isEmpty() || reason.startsWith(QLatin1String("the tunnel device")));
    // No policy at all passes, and a list beyond any server list does not.
    QCOMPARE(helper::call_checks::firewallPolicy({}, ours, isTunnel), QString());
    os::FirewallPolicy huge;
    // 8193 copies of the valid first endpoint exceed the 8192 bound by one, so only the count can
    // fail.
    huge.endpoints.fill(policy.endpoints.first(), 8193);
    QCOMPARE(helper::call_checks::firewallPolicy(huge, ours, isTunnel),
             QStringLiteral("more than 8192 endpoints"));
}

void TestHelperChecks::resolverValues_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QString>("reason");

    const QString notOurs = QStringLiteral("the device is not a tunnel device of ours");
    const QString notPlain = QStringLiteral("a server is not a plain unicast address");
    // Both servers lie in the subnets that towards maps to lo, and there are no more than eight.
    QTest::newRow("pushed servers") << "lo" << QStringList{"198.19.53.1", "2001:db8::53"} << "";
    QTest::newRow("another device") << "eth0" << QStringList{"198.19.53.1"} << notOurs;
    QTest::newRow("device with a newline")
        << "lo\n"
        << QStringList{"198.19.53.1"} << "the device is not a device name";
    // kvgone0 is listed as ours with index 999999, but isTunnel refuses that index, so the name is
    // reported as no longer the tunnel device.
    QTest::newRow("ours but gone") << "kvgone0" << QStringList{"198.19.53.1"}
                                   << "'kvgone0' is no longer the tunnel device of ours";
    QTest::newRow("none") << "lo" << QStringList{} << "between 1 and 8 servers are needed";
    // Nine servers, one over the bound; the empty row above covers the lower bound of 1.
    QTest::newRow("too many") << "lo"
                              << QStringList(
                                     QVector<QString>(9, QStringLiteral("198.19.53.1")).toList())
                              << "between 1 and 8 servers are needed";
    // The newline makes the text unparsable, giving a null address, so an extra resolver line
    // cannot be slipped in.
    QTest::newRow("a line of its own")
        << "lo" << QStringList{"198.19.53.1\nsearch evil"} << notPlain;
    QTest::newRow("this machine's listener") << "lo" << QStringList{"127.0.0.53"} << notPlain;
    QTest::newRow("scoped") << "lo" << QStringList{"fe80::53%lo"} << notPlain;
    QTest::newRow("reached beside the tunnel") << "lo" << QStringList{"198.19.53.1", "192.168.1.1"}
                                               << "192.168.1.1 is not reached through the tunnel";
    QTest::newRow("this machine's own address")
        << "lo" << QStringList{"198.19.53.9"} << "198.19.53.9 is not reached through the tunnel";
}

void TestHelperChecks::resolverValues()
{
    QFETCH(QString, device);
    QFETCH(QStringList, servers);
    QFETCH(QString, reason);
    QList<QHostAddress> addresses;
    // An unparsable server text turns into a null QHostAddress; the check then refuses it as not
    // plain.
    for (const QString& server : servers)
        addresses << QHostAddress(server);
    // "lo" stands for a tunnel device the helper brought up; "kvgone0" for one since removed.
    const quint32 lo = if_nametoindex("lo");
    const helper::call_checks::OwnDevices ours{{QStringLiteral("lo"), lo},
                                               {QStringLiteral("kvgone0"), 999999}};
    // Refusing index 0 keeps towards' 0, meaning no tunnel route, from ever counting as a tunnel
    // device, even if the lookup of lo failed.
    const auto isTunnel = [lo](quint32 index) { return index != 0 && index == lo; };
    // The tunnel's routes cover 198.19.53.0/29 and 2001:db8::/64; the local network and this
    // machine lie beside.
    const auto towards = [lo](const QHostAddress& server) {
        return server.isInSubnet(QHostAddress(QStringLiteral("198.19.53.0")), 29) ||
                       server.isInSubnet(QHostAddress(QStringLiteral("2001:db8::")), 64)
                   ? lo
                   : 0u;
    };
    QCOMPARE(helper::call_checks::tunnelResolvers(device, addresses, ours, isTunnel, towards),
             reason);
}

// A QCoreApplication main: these checks need no GUI.
QTEST_GUILESS_MAIN(TestHelperChecks)
#include "test_helper_checks.moc"
