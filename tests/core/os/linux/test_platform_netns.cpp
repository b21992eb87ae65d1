// The Linux platform for real, inside network namespaces made for each test: tunnel routes on a
// tun device with an alias, the kill-switch table against a real TCP exchange over a veth link,
// a cut left by a killed process, missing rights, and the remote-desktop listener.
// Each test's outer run (in the starting namespace) only makes namespaces and runs the same
// test function again inside one; that inner run checks the guard before it changes anything.

#include "os/linux/linux_routes.h"
#include "support/netns_fixture.h"
#include "windows_platform.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <csignal>

using namespace korvane;
using namespace korvane::test;

namespace {

// The alias the tests look the tunnel up by; getAdapterInfo must match it exactly, since a
// lower-case copy on another device and the bare word "KORVANE" both have to be passed over.
const char tunnelAlias[] = "KORVANE IKEv2";
// The port of the probe's echo-server in the second namespace, the one exchange() connects to.
const quint16 echoPort = 7007;
const char serverAddress[] = "198.18.40.2";

/// Runs a command of the namespace's own set-up; false with its output logged when it failed.
bool sh(const QString& command)
{
    QProcess process;
    process.start("sh", {"-c", command});
    // A command still running after ten seconds counts as failed, the same as a non-zero exit;
    // only standard error is logged, so anything it printed to standard output is lost.
    if (!process.waitForFinished(10000) || process.exitCode() != 0) {
        qWarning().noquote() << command << "failed:" << process.readAllStandardError();
        return false;
    }
    return true;
}

// Unlike sh, this ignores the exit status and the timeout: the caller gets whatever standard
// output was read, possibly nothing, and checks it as text.
QString shOutput(const QString& command)
{
    QProcess process;
    process.start("sh", {"-c", command});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

/// A tun device named `device` with `alias`, an IPv4 and a link-local IPv6 address, up.
bool makeTunnel(const QString& device, const QString& alias, const QString& ipv4,
                const QString& ipv6)
{
    // The steps are joined with &&, so the first one that fails stops the rest and sh returns
    // false; nodad makes the IPv6 address usable at once, without waiting for duplicate-address
    // detection. The alias is single-quoted for the shell, so it must not itself contain a single
    // quote.
    return sh(QStringLiteral("ip tuntap add dev %1 mode tun && ip link set %1 alias '%2' && "
                             "ip addr add %3/32 dev %1 && ip -6 addr add %4/64 dev %1 nodad && "
                             "ip link set %1 up")
                  .arg(device, alias, ipv4, ipv6));
}

quint32 ifindex(const QString& device)
{
    QFile file("/sys/class/net/" + device + "/ifindex");
    // Gives 0 when the device is missing or the file can't be read, and no real interface has
    // index 0.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toUInt() : 0;
}

/// One echo exchange with the server across the veth link, bounded to a second.
bool exchange()
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(serverAddress), echoPort);
    if (!socket.waitForConnected(1000))
        return false;
    socket.write("ping");
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    // Reads until four bytes have come, a second has passed, or a 200 ms wait brings nothing. An
    // echo split over several reads is joined, and a cut link ends the loop within a second.
    while (reply.size() < 4 && timer.elapsed() < 1000 && socket.waitForReadyRead(200))
        reply += socket.readAll();
    // Only the exact echo counts; a partial reply or an extra byte makes the exchange fail.
    return reply == "ping";
}

// Reads the routes as os::LinuxRoutes sees them and writes each as "destination/prefix ifindex
// gateway". Two snapshots are equal only when no route was added, removed or moved to another
// device.
QStringList routeTable()
{
    QVector<os::RouteRow> rows;
    os::LinuxRoutes().listRoutes(rows);
    QStringList table;
    for (const os::RouteRow& row : rows)
        table << QStringLiteral("%1/%2 %3 %4")
                     .arg(row.destination.toString())
                     .arg(row.prefixLength)
                     .arg(row.interfaceIndex)
                     .arg(row.gateway.toString());
    return table;
}

/// The probe's standard output, with its standard error first when `withErrors`.
QByteArray probe(const QStringList& arguments, bool dropNetAdmin = false, bool withErrors = false)
{
    QProcess process;
    // Merging keeps both streams in the order they were written, so the probe's log lines come
    // before its final result line.
    if (withErrors)
        process.setProcessChannelMode(QProcess::MergedChannels);
    // A probe without the rights asks the helper, which is not on this bus.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvane-no-bus");
    process.setProcessEnvironment(environment);
    // setpriv clears the inheritable capabilities and drops CAP_NET_ADMIN from the bounding set,
    // so neither the probe nor anything it starts can change routes or nftables, even when the
    // test itself has that right.
    if (dropNetAdmin)
        process.start("setpriv", QStringList{"--inh-caps=-all", "--bounding-set=-net_admin", "--",
                                             KORVANE_PLATFORM_PROBE} +
                                     arguments);
    else
        process.start(KORVANE_PLATFORM_PROBE, arguments);
    process.waitForFinished(10000);
    // The output is trimmed and returned even when the probe timed out, so callers compare it
    // against whole expected lines.
    return process.readAllStandardOutput().trimmed();
}

} // namespace

// inner() treats a non-empty selfNetns() as meaning this is the copy running inside a namespace;
// each slot branches on it before doing anything else.
class TestPlatformNetns : public QObject
{
    Q_OBJECT

    bool inner() const { return !selfNetns().isEmpty(); }

    /// The outer run: one fresh namespace (two with a veth link when `linked`), this function
    /// again inside the first.
    void runInside(const char* function, bool needTun, bool linked = false)
    {
        KORVANE_REQUIRE_NETNS(needTun);
        NetnsFixture namespaces;
        // With a link, namespace 0 runs the test and namespace 1 hosts the echo server.
        QVERIFY2(namespaces.create(linked ? 2 : 1, "plat"), qPrintable(namespaces.lastError()));
        QProcess server;
        if (linked) {
            // A /30 holds just the two ends, so the server is reached over the link's own
            // connected route, which is part of every routeTable snapshot.
            QVERIFY2(namespaces.link(0, 1, "198.18.40.1/30", QString(serverAddress) + "/30"),
                     qPrintable(namespaces.lastError()));
            namespaces.start(server, 1, KORVANE_PLATFORM_PROBE,
                             {"echo-server", serverAddress, QString::number(echoPort)});
            // The test must not start before the server prints "listening", or the first
            // exchange() could race the bind and fail.
            QVERIFY(server.waitForReadyRead(10000));
            QCOMPARE(server.readLine().trimmed(), QByteArray("listening"));
        }
        // runSelf blocks until the inner copy has finished. Its result is checked only after the
        // server has been killed and reaped.
        const NetnsRun run = namespaces.runSelf(0, function);
        if (linked) {
            server.kill();
            server.waitForFinished(5000);
        }
        // The inner run's output becomes the failure message, so its own QVERIFY texts appear in
        // the outer report.
        QVERIFY2(run.ok(), run.output.constData());
    }

private slots:
    void tunnelRoutesOnAnAliasedDevice()
    {
        if (!inner())
            return runInside("tunnelRoutesOnAnAliasedDevice", true);
        assertNotHostNetns();
        // kvtun1 is made first and carries the alias in lower case, so a case-insensitive or
        // first-found lookup would return the wrong device.
        QVERIFY(makeTunnel("kvtun1", "korvane ikev2", "198.18.41.1", "fe80::41:1"));
        QVERIFY(makeTunnel("kvtun0", tunnelAlias, "198.18.41.2", "fe80::41:2"));
        WindowsPlatform platform;
        const AdapterInfo adapter = platform.getAdapterInfo(tunnelAlias);
        QCOMPARE(adapter.ipv4Index, ifindex("kvtun0"));
        QVERIFY(adapter.addresses.contains(QHostAddress("198.18.41.2")));
        QVERIFY(adapter.addresses.contains(QHostAddress("fe80::41:2")));
        // A mere prefix of the alias finds no adapter, which shows as index 0.
        QCOMPARE(platform.getAdapterInfo("KORVANE").ipv4Index, 0u);

        QVERIFY(platform.AddIpv4RoutesToAdapter(adapter));
        QVERIFY(platform.AddIpv6RoutesToAdapter(adapter));
        const QString v4 = shOutput("ip -4 route show dev kvtun0");
        const QString v6 = shOutput("ip -6 route show dev kvtun0");
        // "scope link" with no "via" shows the IPv4 halves point straight at the tun device, with
        // no gateway.
        QVERIFY2(v4.contains("0.0.0.0/1 proto static scope link") &&
                     v4.contains("128.0.0.0/1 proto static scope link"),
                 qPrintable(v4));
        QVERIFY2(v6.contains("::/1 proto static") && v6.contains("8000::/1 proto static"),
                 qPrintable(v6));

        // Identical routes in place count as laid, for another holder too.
        WindowsPlatform again;
        QVERIFY(again.AddIpv4RoutesToAdapter(adapter));
        QVERIFY(again.AddIpv6RoutesToAdapter(adapter));

        // Removes both families; the "/1" check covers both halves at once.
        QVERIFY(platform.deleteTunnelRoutes());
        QVERIFY(!shOutput("ip route show dev kvtun0").contains("/1"));
        QVERIFY(!shOutput("ip -6 route show dev kvtun0").contains("/1"));
        // The other holder finds them gone already.
        QVERIFY(again.deleteTunnelRoutes());
    }

    void routeOfAnotherDeviceIsLeftAlone()
    {
        if (!inner())
            return runInside("routeOfAnotherDeviceIsLeftAlone", true);
        assertNotHostNetns();
        QVERIFY(makeTunnel("kvtun0", tunnelAlias, "198.18.42.2", "fe80::42:2"));
        QVERIFY(makeTunnel("kvtun1", "other", "198.18.42.6", "fe80::42:6"));
        // A foreign route with the same destination and prefix on another device; adding ours must
        // fail rather than replace or duplicate it.
        QVERIFY(sh("ip route add 0.0.0.0/1 dev kvtun1"));
        WindowsPlatform platform;
        // The expected critical log ends with the adapter's IPv4 address; if it never appears,
        // ignoreMessage makes the test fail.
        QTest::ignoreMessage(QtCriticalMsg, "ERROR Creating route 0.0.0.0 128.0.0.0 198.18.42.2");
        QVERIFY(!platform.AddIpv4RoutesToAdapter(platform.getAdapterInfo(tunnelAlias)));
        QVERIFY(shOutput("ip route show dev kvtun1").contains("0.0.0.0/1"));
        // The /32 address adds no route of its own, so an empty list shows that neither half was
        // left behind.
        QVERIFY(shOutput("ip route show dev kvtun0").trimmed().isEmpty());
    }

    void missingDevice()
    {
        if (!inner())
            return runInside("missingDevice", false);
        assertNotHostNetns();
        os::RouteRow row;
        row.destination = QHostAddress("0.0.0.0");
        row.prefixLength = 1;
        // 4242 is an interface index that no device in the fresh namespace has.
        row.interfaceIndex = 4242;
        // Adding and deleting on a missing device both give the same RouteNotFound code, compared
        // here as an int.
        QCOMPARE(os::LinuxRoutes().addRoute(row), int(os::RouteNotFound));
        QCOMPARE(os::LinuxRoutes().deleteRoute(row), int(os::RouteNotFound));
        WindowsPlatform platform;
        AdapterInfo gone;
        gone.ipv4Index = gone.ipv6Index = 4242;
        gone.addresses = {QHostAddress("198.18.43.2")};
        QTest::ignoreMessage(QtCriticalMsg, "ERROR Creating route 0.0.0.0 128.0.0.0 198.18.43.2");
        QVERIFY(!platform.AddIpv4RoutesToAdapter(gone));
    }

    void missingRightsChangeNothing()
    {
        if (!inner())
            return runInside("missingRightsChangeNothing", true);
        assertNotHostNetns();
        QVERIFY(makeTunnel("kvtun0", tunnelAlias, "198.18.44.2", "fe80::44:2"));
        const QStringList routesBefore = routeTable();
        // The probe's answers are compared as whole result lines of text.
        QCOMPARE(probe({"admin"}, true), QByteArray("administrator: no"));
        QCOMPARE(probe({"add-route", QString::number(ifindex("kvtun0"))}, true),
                 QByteArray("code: 5"));
        QCOMPARE(probe({"tunnel-routes", tunnelAlias}, true), QByteArray("ipv4: failed"));
        // Without the helper the switch is unavailable, and the log says why.
        const QByteArray cut = probe({"cut"}, true, true);
        // Checked with endsWith because the merged output puts the log lines before the result
        // line.
        QVERIFY2(cut.endsWith("cut: warning.could_not_connect_to_the_connection_manager_library"),
                 cut.constData());
        QVERIFY2(cut.contains("Network switch unavailable:") &&
                     cut.contains("org.freedesktop.DBus.Error"),
                 cut.constData());
        // Snapshots taken before and after show that none of the refused calls left a route
        // behind.
        QCOMPARE(routeTable(), routesBefore);
        QVERIFY(!WindowsPlatform().haveDisabledNetDevicesByKillSwitch());
    }

    void killSwitchCutsAndRestoresTraffic()
    {
        if (!inner())
            return runInside("killSwitchCutsAndRestoresTraffic", false, true);
        assertNotHostNetns();
        // A table belonging to another program, with an input hook; the switch must leave it
        // exactly as it was.
        QVERIFY(sh("nft add table inet kvother && "
                   "nft 'add chain inet kvother keep { type filter hook input priority 0; }'"));
        const QString otherTable = shOutput("nft list table inet kvother");
        const QStringList routes = routeTable();
        // The link has to work before the switch, or a failed exchange later would prove nothing.
        QVERIFY(exchange());

        WindowsPlatform platform;
        QVERIFY(platform.turnOffInternet().success);
        QVERIFY(platform.haveDisabledNetDevicesByKillSwitch());
        QVERIFY(!exchange());
        // Loopback keeps working.
        QTcpServer local;
        // A listener on an ephemeral loopback port, reached by the client below while the cut is
        // in force.
        QVERIFY(local.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, local.serverPort());
        QVERIFY(client.waitForConnected(1000));

        // The rules, not the counters that the loopback exchange above may still move.
        const QString cutRuleset = shOutput("nft -s list ruleset");
        // Cutting again while already cut gives the warning instead of success and leaves the
        // rules untouched.
        const OperationResult second = platform.turnOffInternet();
        QCOMPARE(second.message, QStringLiteral("warning.failed_to_turn_off_the_internet"));
        QCOMPARE(shOutput("nft -s list ruleset"), cutRuleset);

        bool changed = false;
        QVERIFY(platform.turnOnInternet(changed).success);
        QVERIFY(changed);
        QVERIFY(!platform.haveDisabledNetDevicesByKillSwitch());
        QVERIFY(exchange());
        // After the cut and the lift, the routes equal the snapshot taken before, and the other
        // program's table is unchanged.
        QCOMPARE(routeTable(), routes);
        QCOMPARE(shOutput("nft list table inet kvother"), otherTable);
        // Lifting again finds nothing to lift: it doesn't succeed, and changed stays false.
        QVERIFY(!platform.turnOnInternet(changed).success);
        QVERIFY(!changed);
    }

    void cutOfAKilledHolderIsLifted()
    {
        if (!inner())
            return runInside("cutOfAKilledHolderIsLifted", false);
        assertNotHostNetns();
        QProcess holder;
        // cut-and-wait has the probe cut and stay alive, printing "cut: ok" once the cut is in
        // place.
        holder.start(KORVANE_PLATFORM_PROBE, {"cut-and-wait"});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("cut: ok"));
        ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
        QVERIFY(holder.waitForFinished(5000));

        WindowsPlatform platform;
        // A fresh object in another process still sees the cut, so the state is read from the
        // system, not kept in the object.
        QVERIFY(platform.haveDisabledNetDevicesByKillSwitch());
        QVERIFY(platform.turnOnNetDevices());
        QVERIFY(!platform.haveDisabledNetDevicesByKillSwitch());
        // No nftables table with "korvane" in its name is left.
        QVERIFY(!shOutput("nft list tables").contains("korvane"));
    }

    void remoteDesktopListenerIsSeen()
    {
        if (!inner())
            return runInside("remoteDesktopListenerIsSeen", false);
        assertNotHostNetns();
        // Nothing listens on port 3389 in the fresh namespace.
        QVERIFY(!WindowsPlatform::IsRdpListening());
        {
            QTcpServer ipv4;
            // Each listener lives only inside its braces, so it is closed before the next check.
            QVERIFY(ipv4.listen(QHostAddress("127.0.0.1"), 3389));
            QVERIFY(WindowsPlatform::IsRdpListening());
        }
        {
            QTcpServer ipv6;
            // A listener on the IPv6 loopback counts as well.
            QVERIFY(ipv6.listen(QHostAddress("::1"), 3389));
            QVERIFY(WindowsPlatform::IsRdpListening());
        }
        // A connection on the port outlives its listener and does not count.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress("127.0.0.1"), 3389));
        QTcpSocket client;
        client.connectToHost(QHostAddress("127.0.0.1"), 3389);
        QVERIFY(client.waitForConnected(1000));
        QVERIFY(listener.waitForNewConnection(1000));
        // Holding on to the accepted socket keeps an established connection on port 3389 open at
        // the time of the check.
        QTcpSocket* accepted = listener.nextPendingConnection();
        QVERIFY(accepted);
        listener.close();
        QVERIFY(!WindowsPlatform::IsRdpListening());
    }
};

QTEST_GUILESS_MAIN(TestPlatformNetns)
#include "test_platform_netns.moc"
