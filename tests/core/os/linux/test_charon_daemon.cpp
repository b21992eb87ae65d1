/*
 * Checks the functions behind the daemon's setup without starting charon: chooseKernelIpsec,
 * charonConfiguration, charonUpdownScript and parseDnsRecord. Data-driven tests pair a _data
 * function that adds columns and rows with a test that reads each row through QFETCH. The updown
 * test writes the generated script into a temporary directory, runs it through /bin/sh with PLUTO_
 * variables for up-client and down-client, and checks the record file it leaves and then removes.
 */
#include "os/linux/charon_daemon.h"

#include <QProcess>
#include <QtTest>

using namespace korvane::os;

// Lets KernelIpsec serve as a QTest column type.
Q_DECLARE_METATYPE(korvane::os::KernelIpsec)

/// What our own charon is told, and how it hands the DNS servers over; the daemon itself runs
/// in test_ikev2_lab.
class TestCharonDaemon : public QObject
{
    Q_OBJECT

private slots:
    void kernelChoice_data();
    void kernelChoice();
    void configurationStandsAlone_data();
    void configurationStandsAlone();
    void updownRecordsTheHandedOutServers();
    void dnsRecordParsing_data();
    void dnsRecordParsing();
};

void TestCharonDaemon::kernelChoice_data()
{
    QTest::addColumn<bool>("hasEsp");
    QTest::addColumn<KernelIpsec>("expected");
    QTest::newRow("kernel with ESP") << true << KernelIpsec::Xfrm;
    QTest::newRow("kernel without ESP") << false << KernelIpsec::LibIpsec;
}

void TestCharonDaemon::kernelChoice()
{
    QFETCH(bool, hasEsp);
    QFETCH(KernelIpsec, expected);
    int asked = 0;
    // The probe lambda counts its calls; the test requires exactly one probe, with true giving
    // Xfrm and false LibIpsec.
    QCOMPARE(chooseKernelIpsec([&] {
                 ++asked;
                 return hasEsp;
             }),
             expected);
    QCOMPARE(asked, 1);
}

void TestCharonDaemon::configurationStandsAlone_data()
{
    QTest::addColumn<KernelIpsec>("kernel");
    QTest::addColumn<bool>("libipsec");
    QTest::newRow("kernel IPsec") << KernelIpsec::Xfrm << false;
    QTest::newRow("kernel-libipsec") << KernelIpsec::LibIpsec << true;
}

void TestCharonDaemon::configurationStandsAlone()
{
    QFETCH(KernelIpsec, kernel);
    QFETCH(bool, libipsec);
    const QString text = QString::fromUtf8(charonConfiguration({kernel, QStringLiteral("/run")}));
    // Captures the plugin list on the four-space-indented load line; if that line is missing, the
    // capture is empty and every needed-plugin check fails.
    const QRegularExpression load(QStringLiteral("\\n    load = ([^\\n]*)\\n"));
    const QStringList plugins = load.match(text).captured(1).split(QLatin1Char(' '));
    QCOMPARE(plugins.contains(QStringLiteral("kernel-libipsec")), libipsec);
    for (const char* needed : {"kernel-netlink", "vici", "updown", "eap-mschapv2", "openssl"})
        QVERIFY2(plugins.contains(QLatin1String(needed)), needed);
    // Nobody else's resolver handling, and nothing of the system's configuration.
    QVERIFY(!plugins.contains(QStringLiteral("resolve")));
    // MultilineOption makes ^ match at each line start, so an include directive on any line fails.
    QVERIFY(!text.contains(QRegularExpression(QStringLiteral("^\\s*include\\s"),
                                              QRegularExpression::MultilineOption)));
    QVERIFY(text.contains(QStringLiteral("load_modular = no")));
    QVERIFY(text.contains(QStringLiteral("dns_handler = yes")));
    QVERIFY(text.contains(QStringLiteral("\n    port = 0\n")));
    QVERIFY(text.contains(QStringLiteral("\n    port_nat_t = 0\n")));
    // The socket path comes from the run directory passed in, here "/run".
    QVERIFY(text.contains(QStringLiteral("socket = unix:///run/charon.vici\n")));
    QVERIFY(text.contains(QStringLiteral("\n    routing_table = %1\n").arg(charonRoutingTable)));
}

// The script as charon runs it: through the shell, with the SA's variables.
void TestCharonDaemon::updownRecordsTheHandedOutServers()
{
    QTemporaryDir run;
    const QString script = run.filePath(QStringLiteral("updown"));
    QFile file(script);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(charonUpdownScript(run.path()));
    // Owner read and execute are enough, since the shell runs the script by its path.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    file.close();
    const auto runScript = [&](const QString& verb) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PLUTO_VERB"), verb);
        env.insert(QStringLiteral("PLUTO_UNIQUEID"), QStringLiteral("7"));
        env.insert(QStringLiteral("PLUTO_DNS4_1"), QStringLiteral("198.19.0.53"));
        env.insert(QStringLiteral("PLUTO_DNS6_1"), QStringLiteral("fd00::53"));
        env.insert(QStringLiteral("PLUTO_DNS4_2"), QStringLiteral("198.19.0.54"));
        p.setProcessEnvironment(env);
        // The 2>&1 prefix merges the script's error output into its standard output.
        p.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("2>&1 ") + script});
        // Succeeds only if the script finishes within 5 seconds with exit code 0.
        return p.waitForFinished(5000) && p.exitCode() == 0;
    };
    QVERIFY(runScript(QStringLiteral("up-client")));
    // The record is named after PLUTO_UNIQUEID: 7 gives dns-7.
    QFile record(run.filePath(QStringLiteral("dns-7")));
    QVERIFY(record.open(QIODevice::ReadOnly));
    // Expects the IPv4 servers in index order, followed by the IPv6 server.
    QCOMPARE(parseDnsRecord(record.readAll()),
             (QList<QHostAddress>{QHostAddress(QStringLiteral("198.19.0.53")),
                                  QHostAddress(QStringLiteral("198.19.0.54")),
                                  QHostAddress(QStringLiteral("fd00::53"))}));
    record.close();
    QVERIFY(runScript(QStringLiteral("down-client")));
    // down-client must delete the record for the same SA.
    QVERIFY(!record.exists());
}

void TestCharonDaemon::dnsRecordParsing_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("servers");
    QTest::newRow("none") << QByteArray() << QStringList();
    // Lines out of order still yield index 1 before index 2.
    QTest::newRow("ordered by number")
        << QByteArray("PLUTO_DNS4_2=10.0.0.2\nPLUTO_DNS4_1=10.0.0.1\n")
        << QStringList{"10.0.0.1", "10.0.0.2"};
    // A duplicate address appears only once.
    QTest::newRow("twice the same")
        << QByteArray("PLUTO_DNS4_1=10.0.0.1\nPLUTO_DNS4_2=10.0.0.1\n") << QStringList{"10.0.0.1"};
    // A non-numeric index and an unparseable address are dropped, and a last line without a
    // newline is still read.
    QTest::newRow("damaged lines passed over")
        << QByteArray("PLUTO_DNS4_x=10.0.0.9\nPLUTO_DNS4_1=not an address\nPLUTO_DNS6_1=fd00::1")
        << QStringList{"fd00::1"};
}

void TestCharonDaemon::dnsRecordParsing()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, servers);
    QStringList parsed;
    // Converting to strings allows a direct comparison with the QStringList column.
    for (const QHostAddress& a : parseDnsRecord(record))
        parsed << a.toString();
    QCOMPARE(parsed, servers);
}

QTEST_GUILESS_MAIN(TestCharonDaemon)
#include "test_charon_daemon.moc"
