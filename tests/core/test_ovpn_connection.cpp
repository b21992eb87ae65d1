#include "conn_fakes.h"
#include "fake_openvpn.h"
#include "ovpn_connection.h"

#include <QtTest>

using korvane::OvpnConnection;

namespace {

const QString CA = QStringLiteral("-----BEGIN CERTIFICATE-----\nQ0FDQUNB\nQ0E=\n"
                                  "-----END CERTIFICATE-----");
const QString CERT = QStringLiteral("-----BEGIN CERTIFICATE-----\nQ0VSVA==\n"
                                    "-----END CERTIFICATE-----\n");
const QString KEY = QStringLiteral("-----BEGIN PRIVATE KEY-----\nS0VZS0VZ\n"
                                   "-----END PRIVATE KEY-----");

VpnServerInformation server(const QString& host = QStringLiteral("vpn-1.example.net"))
{
    VpnServerInformation s;
    s.name = QStringLiteral("one");
    s.host = host;
    s.hasOvpnConfig = true;
    return s;
}

OvpnConnection::Options fastOptions(const FakeOpenVpn& fake)
{
    OvpnConnection::Options o;
    o.program = fake.program();
    o.openConnectionTimeoutMs = 2000;
    o.serverRespondTimeMs = 1000;
    o.pollIntervalMs = 50;
    o.stopGraceMs = 300;
    return o;
}

QString qtr(const char* key)
{
    return QObject::tr(key);
}

} // namespace

class TestOvpnConnection : public QObject
{
    Q_OBJECT
private:
    FakeServerApi api;

private slots:
    void init()
    {
        api.account.ca = CA;
        api.account.pbk = CERT;
        api.account.prk = KEY;
    }

    void defaults()
    {
        QCOMPARE(OvpnConnection::OPEN_CONNECTION_TIMEOUT_SEC, 20);
        QCOMPARE(OvpnConnection::SERVER_RESPOND_TIME_SEC, 9);
        const OvpnConnection::Options o;
        QCOMPARE(o.openConnectionTimeoutMs, 20000);
        QCOMPARE(o.serverRespondTimeMs, 9000);
        QCOMPARE(o.pollIntervalMs, 500);
        QVERIFY(o.program.isEmpty());
        OvpnConnection plain(api);
        QCOMPARE(plain.options().program, QStringLiteral("/usr/sbin/openvpn"));
        QCOMPARE(OvpnConnection::generateConnectionTypeString(OvpnConnection::Tcp), "TCP");
        QCOMPARE(OvpnConnection::generateConnectionTypeString(OvpnConnection::Udp), "UDP");
    }

    // The client beside the program wins over the system's, but only when it can be run.
    void programBesideTheProgram()
    {
        const QString binDir = QCoreApplication::applicationDirPath() + "/bin";
        QDir(binDir).removeRecursively(); // left over by an interrupted run
        QVERIFY(QDir().mkpath(binDir));
        const QString beside = binDir + "/openvpn";
        QFile file(beside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(OvpnConnection::defaultProgram(), QStringLiteral("/usr/sbin/openvpn"));
        file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        QCOMPARE(OvpnConnection::defaultProgram(), beside);
        QVERIFY(QDir(binDir).removeRecursively());
    }

    void classification_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("state");
        const int done = OvpnConnection::Completed, failed = OvpnConnection::Failed,
                  running = OvpnConnection::Running;
        QTest::newRow("nothing yet") << "" << running;
        QTest::newRow("progress") << "TCP/UDP: Preserving recently used remote address" << running;
        QTest::newRow("completed") << "x\nInitialization Sequence Completed\n" << done;
        QTest::newRow("will retry") << "TCP: connect to [AF_INET]198.18.0.1:1194 failed, will "
                                       "try again in 5 seconds"
                                    << failed;
        QTest::newRow("error") << "ERROR: Cannot open TUN/TAP dev /dev/net/tun" << failed;
        QTest::newRow("error with ipv6") << "ERROR: Linux route add command failed: ipv6 command "
                                            "failed"
                                         << running;
        QTest::newRow("completed after error")
            << "ERROR: x\nInitialization Sequence Completed" << done;
        QTest::newRow("fatal") << "Exiting due to fatal error" << failed;
        QTest::newRow("server name not resolved")
            << "RESOLVE: Cannot resolve host address: vpn-1.example.net:1194 (Name or service not "
               "known)"
            << failed;
        QTest::newRow("fatal after completed")
            << "Initialization Sequence Completed\nExiting due to fatal error" << failed;
        QTest::newRow("case matters") << "error: initialization sequence completed" << running;
    }
    void classification()
    {
        QFETCH(QString, output);
        QFETCH(int, state);
        QCOMPARE(int(OvpnConnection::analyseProcessOutput(output)), state);
    }

    void templates_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("expected");
        const QString head = "client \ndev tun \nproto %1\nremote vpn-1.example.net 1194\n"
                             "resolv-retry infinite\nnobind\npersist-key\npersist-tun\n"
                             "remote-cert-tls server\ncomp-lzo\nverb 3\n";
        const QString blocks = "\n<ca>\n" + CA + "\n</ca>\n\n<cert>\n" + CERT + "\n</cert>\n\n" +
                               "<key>\n" + KEY + "\n</key>\n";
        QTest::newRow("tcp") << int(OvpnConnection::Tcp) << head.arg("tcp") + blocks;
        QTest::newRow("udp") << int(OvpnConnection::Udp)
                             << head.arg("udp") +
                                    "tun-mtu 1500\ntun-mtu-extra 32\nmssfix 1450\nping 15\n"
                                    "ping-restart 0\nping-timer-rem\nreneg-sec 0\ncomp-lzo no\n"
                                    "pull\nfast-io\ncipher AES-256-CBC\nexplicit-exit-notify 1\n" +
                                    blocks;
    }
    void templates()
    {
        QFETCH(int, type);
        QFETCH(QString, expected);
        FakeOpenVpn fake(fake::completes());
        OvpnConnection ovpn(api, fastOptions(fake));
        const OperationResult r = ovpn.connect(server(), OvpnConnection::ConnectionType(type));
        QVERIFY2(r.success, qPrintable(r.message));
        QCOMPARE(fake.read("config"), expected);
        QCOMPARE(fake.read("args").trimmed(), QStringLiteral("--config stdin"));
        QCOMPARE(fake.read("cwd").trimmed(), QFileInfo(fake.program()).absolutePath());
        ovpn.disconnect();
        QVERIFY(!fake.lastAlive());
    }

    void placeholderInValueNotReplaced()
    {
        FakeOpenVpn fake(fake::completes());
        api.account.ca = "-----BEGIN CERTIFICATE-----\nJTQlNQ==\n-----END CERTIFICATE-----";
        api.account.pbk = "-----BEGIN CERTIFICATE-----\n%5%4\n-----END CERTIFICATE-----";
        OvpnConnection ovpn(api, fastOptions(fake));
        QVERIFY(!ovpn.connectTcp(server()).success); // "%" is no base64: refused
        api.account.pbk = CERT;
        QVERIFY(ovpn.connectTcp(server()).success);
        QVERIFY(fake.read("config").contains("<key>\n" + KEY + "\n</key>"));
    }

    void unsafeInputRefused_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("ca");
        QTest::addColumn<QString>("key");
        const QString extraLine = CA + "\nup /bin/sh";
        const QString twoBlocks = CA + "\n" + CA;
        QTest::newRow("host with newline") << "vpn.example.net 1194\nup /tmp/x" << CA << KEY;
        QTest::newRow("host with a trailing line break") << "vpn.example.net\n" << CA << KEY;
        QTest::newRow("host with space") << "vpn.example.net 443" << CA << KEY;
        QTest::newRow("host starting with hyphen") << "-vpn" << CA << KEY;
        QTest::newRow("empty host") << "" << CA << KEY;
        QTest::newRow("pem with extra line") << "vpn.example.net" << extraLine << KEY;
        QTest::newRow("pem with two trailing line breaks") << "vpn.example.net" << CA + "\n\n"
                                                           << KEY;
        QTest::newRow("two pem blocks") << "vpn.example.net" << twoBlocks << KEY;
        QTest::newRow("closing tag in key")
            << "vpn.example.net" << CA << "</key>\nscript-security 2\n<key>\n" + KEY;
        QTest::newRow("mismatched labels")
            << "vpn.example.net" << CA
            << "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END CERTIFICATE-----";
        QTest::newRow("missing key") << "vpn.example.net" << CA << "";
        QTest::newRow("missing ca") << "vpn.example.net"
                                    << "" << KEY;
    }
    void unsafeInputRefused()
    {
        QFETCH(QString, host);
        QFETCH(QString, ca);
        QFETCH(QString, key);
        FakeOpenVpn fake(fake::completes());
        api.account.ca = ca;
        api.account.prk = key;
        OvpnConnection ovpn(api, fastOptions(fake));
        const OperationResult r = ovpn.connectUdp(server(host));
        QVERIFY(!r.success);
        QCOMPARE(r.message, qtr("label.can_not_create_config_for_open_vpn"));
        QCOMPARE(fake.starts(), 0);
    }

    void safeHosts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("ipv4") << "198.18.0.1";
        QTest::newRow("ipv6") << "2001:db8::1";
        QTest::newRow("name") << "de-1.vpn.example.net";
    }
    void safeHosts()
    {
        QFETCH(QString, host);
        FakeOpenVpn fake(fake::completes());
        OvpnConnection ovpn(api, fastOptions(fake));
        QVERIFY(ovpn.connectUdp(server(host)).success);
        QVERIFY(fake.read("config").contains("\nremote " + host + " 1194\n"));
    }

    // How the runner judges a client by what it prints and how it ends.
    void clientBehaviour_data()
    {
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("minStarts");
        QTest::addColumn<int>("maxStarts");
        const QString admin = qtr("warning.can_not_open_vpn_check_is_admin_granted");
        QTest::newRow("completes") << fake::completes() << true << QString() << 1 << 1;
        QTest::newRow("completes later")
            << "echo starting\nsleep 0.2\n" + QString(fake::completes()) << true << QString() << 1
            << 1;
        QTest::newRow("ipv6 error then completes")
            << "echo 'ERROR: route add command failed: ipv6 command failed'\nsleep 0.2\n" +
                   QString(fake::completes())
            << true << QString() << 1 << 1;
        QTest::newRow("will try again") << "echo 'connect failed, will try again in 5 seconds'\n"
                                           "exec sleep 30"
                                        << false << admin << 1 << 1;
        QTest::newRow("error marker")
            << "echo 'ERROR: Cannot open TUN/TAP dev'\nexec sleep 30" << false << admin << 1 << 1;
        QTest::newRow("fatal exit, code 0")
            << "echo 'Exiting due to fatal error'\nexit 0" << false << admin << 1 << 1;
        QTest::newRow("non-zero exit")
            << "echo 'Options error: bad'\nexit 1" << false << admin << 1 << 1;
        QTest::newRow("silent exit 1") << fake::failsFast() << false << admin << 1 << 1;
        QTest::newRow("completion and fatal exit in one write")
            << "printf 'Initialization Sequence Completed\\nExiting due to fatal error\\n'\n"
               "exit 1"
            << false << admin << 1 << 1;
        QTest::newRow("killed before a verdict, started again")
            << "if [ -e \"$d/once\" ]; then " + QString(fake::completes()) +
                   "; fi\ntouch \"$d/once\"\nkill -9 $$"
            << true << QString() << 2 << 2;
        // The client keeps retrying the name (resolv-retry infinite): the first report decides.
        QTest::newRow("server name not resolved, retrying")
            << "echo 'RESOLVE: Cannot resolve host address: vpn-1.example.net:1194 (Temporary "
               "failure in name resolution)'\nexec sleep 30"
            << false << qtr("warning.open_vpn_server_name_not_resolved") << 1 << 1;
        QTest::newRow("server name not resolved, ended")
            << "echo 'RESOLVE: Cannot resolve host address: vpn-1.example.net:1194 (Name or "
               "service not known)'\nexit 0"
            << false << qtr("warning.open_vpn_server_name_not_resolved") << 1 << 1;
        QTest::newRow("silent") << "exec sleep 30" << false
                                << qtr("warning.open_vpn_server_does_not_respond") << 1 << 1;
        QTest::newRow("talks, never completes")
            << "while true; do echo waiting; sleep 0.1; done" << false
            << qtr("warning.open_vpn_connection_time_out").arg("UDP") << 1 << 1;
        QTest::newRow("ends early, retried until the limit")
            << "echo starting\nsleep 0.1\nexit 0" << false
            << qtr("warning.open_vpn_connection_time_out").arg("UDP") << 3 << 100;
    }
    void clientBehaviour()
    {
        QFETCH(QString, behaviour);
        QFETCH(bool, success);
        QFETCH(QString, message);
        QFETCH(int, minStarts);
        QFETCH(int, maxStarts);
        FakeOpenVpn fake(behaviour);
        OvpnConnection ovpn(api, fastOptions(fake));
        const OperationResult r = ovpn.connectUdp(server());
        QCOMPARE(r.success, success);
        QCOMPARE(r.message, message);
        QVERIFY2(fake.starts() >= minStarts && fake.starts() <= maxStarts,
                 qPrintable(QString::number(fake.starts())));
        // A failed attempt leaves no client behind; a good one runs until disconnect.
        QCOMPARE(fake.lastAlive(), success);
        ovpn.disconnect();
        QVERIFY(!fake.lastAlive());
    }

    void missingProgram()
    {
        FakeOpenVpn fake(fake::completes());
        OvpnConnection::Options o = fastOptions(fake);
        o.program = fake.path("absent/openvpn");
        OvpnConnection ovpn(api, o);
        const OperationResult r = ovpn.connectTcp(server());
        QVERIFY(!r.success);
        QCOMPARE(r.message, qtr("warning.open_vpn_running_fails_check_apps"));
    }

    // A client that ignores the polite stop is asked first, given its grace, then killed: it
    // took note of the terminate signal and still ends. A stop that never killed would not end.
    void stubbornClientIsKilled()
    {
        FakeOpenVpn fake("trap 'echo term >> \"$d/signals\"' TERM\n"
                         "echo 'Initialization Sequence Completed'\n"
                         "while true; do sleep 0.05 & wait $!; done");
        OvpnConnection::Options o = fastOptions(fake);
        // Room for the client to note the signal before the kill, however busy the machine.
        o.stopGraceMs = 1000;
        OvpnConnection ovpn(api, o);
        QVERIFY(ovpn.connectUdp(server()).success);
        QElapsedTimer stopping;
        stopping.start();
        QVERIFY(ovpn.disconnect().success);
        QVERIFY(!fake.lastAlive());
        // Told to end twice (the second ends its exit notice at once), then killed; a shell may
        // take two signals that come close together for one.
        const QString told = fake.read(QStringLiteral("signals"));
        QVERIFY2(told == QStringLiteral("term\nterm\n") || told == QStringLiteral("term\n"),
                 qPrintable(told));
        // The kill came only after the grace (a timer may end a little early, never much).
        QVERIFY2(stopping.elapsed() >= o.stopGraceMs * 9 / 10,
                 qPrintable(QString::number(stopping.elapsed())));
    }

    void reconnectReplacesClient()
    {
        FakeOpenVpn fake(fake::completes());
        OvpnConnection ovpn(api, fastOptions(fake));
        QVERIFY(ovpn.connectUdp(server()).success);
        const QString firstPid = fake.read("pid");
        QVERIFY(ovpn.connectTcp(server()).success);
        QVERIFY(fake.read("pid") != firstPid);
        QVERIFY(!QFile::exists("/proc/" + firstPid.trimmed()));
        QCOMPARE(fake.log(), QStringList({"udp", "tcp"}));
    }

    void destructorStopsClient()
    {
        FakeOpenVpn fake(fake::completes());
        {
            OvpnConnection ovpn(api, fastOptions(fake));
            QVERIFY(ovpn.connectUdp(server()).success);
            QVERIFY(fake.lastAlive());
        }
        QVERIFY(!fake.lastAlive());
    }

    void disconnectWithoutClient()
    {
        OvpnConnection ovpn(api);
        QVERIFY(ovpn.disconnect().success);
    }
};

QTEST_GUILESS_MAIN(TestOvpnConnection)
#include "test_ovpn_connection.moc"
