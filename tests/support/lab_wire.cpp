/*
 * Reads the lab's per-destination wire counters through the `lab wire` command and judges them
 * against rules of what may leave in each program state. A test calls LabWire::reset, acts, calls
 * LabWire::read, and passes the flows with a leak_policy list to disallowed; seen checks that one
 * expected flow happened. leak_policy builds its lists from lab environment values. lab_probe runs
 * ping, curl, getent or a DNS probe, each bounded by a timeout.
 */
#include "support/lab_wire.h"

#include "shared_types.h"
#include "tunnel_probe.h"

#include <QProcess>
#include <QSignalSpy>
#include <QUrl>

#include <algorithm>

namespace korvane::test {

QString WireFlow::text() const
{
    return QStringLiteral("%1 %2 %3 (%4 packets)").arg(protocol, address, port).arg(packets);
}

// Protocol and port compare exactly, as strings, so a rule port "53" does not match "053".
bool WireRule::matches(const WireFlow& flow) const
{
    if (!protocol.isEmpty() && protocol != flow.protocol)
        return false;
    if (!port.isEmpty() && port != flow.port)
        return false;
    // "fe80:*" keeps "fe80:" and matches "fe80::1"; a lone "*" matches every address.
    if (address.endsWith(QLatin1Char('*')))
        return flow.address.startsWith(address.left(address.size() - 1));
    return address.isEmpty() || address == flow.address;
}

LabWire::LabWire(const LabEnv& env) : env(env) {}

namespace {

/// Runs `lab wire NAME [ARGUMENTS]`; its standard output, or false with the failure.
bool labWire(const LabEnv& env, const QStringList& arguments, QByteArray& output, QString& error)
{
    // Arguments are "wire", the lab's name, then the caller's; after 20 s the process is killed
    // and reaped for up to 2 s.
    QProcess lab;
    lab.start(LabFixture::labScript(),
              QStringList{QStringLiteral("wire"), env.value(QStringLiteral("KORVANE_LAB_NAME"))} +
                  arguments);
    if (!lab.waitForFinished(20000)) {
        lab.kill();
        lab.waitForFinished(2000);
        error = QStringLiteral("lab wire did not answer");
        return false;
    }
    // Output is taken before the exit check, so a caller gets it even when this returns false.
    output = lab.readAllStandardOutput();
    if (lab.exitStatus() != QProcess::NormalExit || lab.exitCode() != 0) {
        error = QStringLiteral("lab wire failed: ") +
                QString::fromLocal8Bit(lab.readAllStandardError());
        return false;
    }
    return true;
}

} // namespace

bool LabWire::reset()
{
    QByteArray output;
    // The counter text is discarded; a failure's message goes to lastError for error().
    return labWire(env, {QStringLiteral("--reset")}, output, lastError);
}

bool LabWire::read(QList<WireFlow>& flows)
{
    // Cleared first, so a failed read leaves the list empty.
    flows.clear();
    QByteArray output;
    if (!labWire(env, {}, output, lastError))
        return false;
    for (const QByteArray& line : output.split('\n')) {
        // simplified() trims and collapses runs of whitespace, including a trailing '\r'. Lines
        // without exactly four fields, such as the empty piece after the final newline, are
        // skipped; a non-numeric count becomes 0.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() != 4)
            continue;
        flows.append({QString::fromLatin1(fields[0]), QString::fromLatin1(fields[1]),
                      QString::fromLatin1(fields[2]), fields[3].toLongLong()});
    }
    return true;
}

namespace leak_policy {

QString protocolWord(int protocol)
{
    // Any value other than the two OpenVPN types, unknown ones included, maps to "ikev2".
    switch (ProtocolType(protocol)) {
    case ProtocolType::OpenVpnUdp:
        return QStringLiteral("udp");
    case ProtocolType::OpenVpnTcp:
        return QStringLiteral("tcp");
    default:
        return QStringLiteral("ikev2");
    }
}

QList<WireRule> housekeeping(const LabEnv& env)
{
    // The UDP rules allow DHCP (67) and DHCPv6 (547) to any address. If the router's value were
    // empty, that rule would match ICMPv6 to every address.
    return {
        {QStringLiteral("arp"), {}, {}},
        {QStringLiteral("ipv6-icmp"), QStringLiteral("ff02:*"), {}},
        {QStringLiteral("ipv6-icmp"), QStringLiteral("fe80:*"), {}},
        {QStringLiteral("ipv6-icmp"), env.value(QStringLiteral("KORVANE_LAB_CLIENT_GW6")), {}},
        {QStringLiteral("udp"), {}, QStringLiteral("67")},
        {QStringLiteral("udp"), {}, QStringLiteral("547")},
    };
}

QList<WireRule> tunnel(const LabEnv& env, const QString& protocol)
{
    const QString server = env.value(QStringLiteral("KORVANE_LAB_VPN_ADDR"));
    // ICMP errors about the server's own packets (a port closed by an ended client) go to it too.
    const WireRule errors{QStringLiteral("icmp"), server, {}};
    // IKEv2 uses UDP 500 and 4500; otherwise the protocol word itself is the transport to port
    // 1194, e.g. "tcp" gives tcp server 1194.
    if (protocol == QLatin1String("ikev2"))
        return {{QStringLiteral("udp"), server, QStringLiteral("500")},
                {QStringLiteral("udp"), server, QStringLiteral("4500")},
                errors};
    return {{protocol, server, QStringLiteral("1194")}, errors};
}

QList<WireRule> connecting(const LabEnv& env, const QString& protocol)
{
    QList<WireRule> rules = housekeeping(env) + tunnel(env, protocol);
    for (const char* url : {"KORVANE_API_URL", "KORVANE_IP_URL", "KORVANE_SITE_URL"}) {
        const QUrl address(env.value(QString::fromLatin1(url)));
        rules.append(
            {QStringLiteral("tcp"), address.host(),
             QString::number(address.port(address.scheme() == QLatin1String("http") ? 80 : 443))});
    }
    // Lookups by the system resolver may go over UDP or TCP port 53.
    const QString resolver = env.value(QStringLiteral("KORVANE_LAB_LOCAL_DNS_ADDR"));
    rules.append({QStringLiteral("udp"), resolver, QStringLiteral("53")});
    rules.append({QStringLiteral("tcp"), resolver, QStringLiteral("53")});
    return rules;
}

QList<WireRule> connected(const LabEnv& env, const QString& protocol)
{
    // Neither DNS nor the service's requests are allowed here, so any lookup outside the tunnel
    // shows as a leak.
    return housekeeping(env) + tunnel(env, protocol);
}

} // namespace leak_policy

// Every flow that no rule matches is reported once, in read order; with an empty rule list every
// flow is reported.
QStringList disallowed(const QList<WireFlow>& flows, const QList<WireRule>& allowed)
{
    QStringList leaks;
    for (const WireFlow& flow : flows) {
        const bool ok = std::any_of(allowed.begin(), allowed.end(),
                                    [&](const WireRule& rule) { return rule.matches(flow); });
        if (!ok)
            leaks << flow.text();
    }
    return leaks;
}

bool seen(const QList<WireFlow>& flows, const WireRule& rule)
{
    return std::any_of(flows.begin(), flows.end(),
                       [&](const WireFlow& flow) { return rule.matches(flow); });
}

namespace lab_probe {

namespace {

/// Whether the command ended well within 10 s; its standard output goes to `output`.
bool succeeds(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    // Waits 10 s, then kills and reaps for up to 1 s; output is read even after a timeout, but
    // only a normal exit with code 0 counts.
    QProcess process;
    process.start(program, arguments);
    const bool ended = process.waitForFinished(10000);
    if (!ended) {
        process.kill();
        process.waitForFinished(1000);
    }
    if (output)
        *output = process.readAllStandardOutput();
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

bool pingsV6Host(const LabEnv& env)
{
    // Three echo requests 0.3 s apart with a 3 s deadline; ping exits 0 when at least one reply
    // came.
    return succeeds(QStringLiteral("ping"),
                    {QStringLiteral("-6"), QStringLiteral("-c"), QStringLiteral("3"),
                     QStringLiteral("-i"), QStringLiteral("0.3"), QStringLiteral("-w"),
                     QStringLiteral("3"), env.value(QStringLiteral("KORVANE_LAB_V6_HOST"))});
}

bool fetchesFromV6Host(const LabEnv& env)
{
    // Without -f, curl exits 0 for any HTTP status, so any reply within 2 s counts; the IPv6
    // literal needs brackets in the URL.
    return succeeds(
        QStringLiteral("curl"),
        {QStringLiteral("-6"), QStringLiteral("-s"), QStringLiteral("-o"),
         QStringLiteral("/dev/null"), QStringLiteral("--max-time"), QStringLiteral("2"),
         QStringLiteral("http://[%1]/").arg(env.value(QStringLiteral("KORVANE_LAB_V6_HOST")))});
}

QString lookUp(const QString& name)
{
    QByteArray output;
    if (!succeeds(QStringLiteral("getent"), {QStringLiteral("ahostsv4"), name}, &output))
        return QString();
    // getent prints "address type name" lines; the text before the first space of the output is
    // the first address.
    return QString::fromUtf8(output).section(QLatin1Char(' '), 0, 0).trimmed();
}

bool resolverAnswers(const QString& address)
{
    DnsTunnelProbe probe;
    probe.setTargets({QHostAddress(address)});
    QSignalSpy answered(&probe, &TunnelProbe::answered);
    // Up to three questions, each followed by at most 700 ms of waiting, stopping as soon as one
    // answer was signalled; about 2.1 s at most.
    for (int i = 0; i < 3 && answered.isEmpty(); ++i) {
        probe.send();
        answered.wait(700);
    }
    return !answered.isEmpty();
}

} // namespace lab_probe

} // namespace korvane::test
