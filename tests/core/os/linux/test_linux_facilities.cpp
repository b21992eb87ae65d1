// The Linux facilities that change nothing on the network: the autostart entry, the TCP table
// reader and the rights checks. Network changes are tested in namespaces (test_platform_netns).

#include "os/linux/linux_autostart.h"
#include "os/linux/linux_tcp_table.h"
#include "os/linux/tun_device.h"
#include "support/netns_fixture.h"
#include "windows_platform.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace korvane;

namespace {

/// Reads an Exec value back as a desktop environment does: the string escapes first, then the
/// quoting, then the doubled percent signs. Returns the one argument it holds.
QString programOfExec(const QString& exec)
{
    // First pass: a backslash takes the next character, turning s and n into space and newline. A
    // backslash at the very end is kept as it is.
    QString unescaped;
    for (int i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            const QChar next = exec[++i];
            unescaped += next == 's' ? QChar(' ') : next == 'n' ? QChar('\n') : next;
        } else {
            unescaped += exec[i];
        }
    }
    // The whole value must be one quoted argument. The size check rejects a lone quote, which both
    // starts and ends with a quote.
    if (!unescaped.startsWith('"') || !unescaped.endsWith('"') || unescaped.size() < 2)
        return QString();
    QString program;
    const QString inner = unescaped.mid(1, unescaped.size() - 2);
    // Second pass inside the quotes: backslash escapes only quote, backtick, dollar and backslash,
    // and %% reads as one %, so 100%% gives 100%. A lone % is kept.
    for (int i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && QString("\"`$\\").contains(inner[i + 1]))
            program += inner[++i];
        else if (inner[i] == '"')
            return QString(); // an unescaped quote would end the argument early
        else if (inner[i] == '%' && i + 1 < inner.size() && inner[i + 1] == '%')
            program += inner[++i];
        else
            program += inner[i];
    }
    return program;
}

QString execLine(const QString& entryFile)
{
    QFile file(entryFile);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Returns the value of the first Exec= line, or an empty string when the file can't be opened
    // or has no such line.
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    }
    return QString();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class TestLinuxFacilities : public QObject
{
    Q_OBJECT

    QTemporaryDir config;
    QString entry;

private slots:
    // Each test points XDG_CONFIG_HOME at the temporary directory and removes its autostart
    // folder, so the entry starts absent.
    void init()
    {
        QVERIFY(config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        entry = config.path() + "/autostart/KORVANE.desktop";
        QDir(config.path() + "/autostart").removeRecursively();
    }

    void tunDeviceRemovalTouchesOnlyOurNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("another program's") << "othervpn0";
        QTest::newRow("the physical device") << "eth0";
        QTest::newRow("ours with a line break") << "korvtun0\n";
        QTest::newRow("ours with rule text") << "korvtun0\" accept";
    }

    void tunDeviceRemovalTouchesOnlyOurNames()
    {
        // Refused before anything is opened: no privilege is needed to see it.
        QFETCH(QString, name);
        QString error;
        // korvtun is the prefix removal accepts. Each row is another name or ours with extra
        // characters, and each must be refused with the same message.
        QVERIFY(!os::tun_device::remove(name, QStringLiteral("korvtun"), error));
        QVERIFY(error.endsWith(QLatin1String("is not a device of ours")));
    }

    void autostartEntryStartsTheExactProgram_data()
    {
        QTest::addColumn<QString>("program");
        // The paths carry what the Exec quoting must survive: spaces, both quote kinds, $,
        // backticks, backslashes, percent signs including %f, and non-Latin letters.
        QTest::newRow("plain") << "/opt/korvane/Korvane";
        QTest::newRow("spaces") << "/home/a user/My Programs/Korvane";
        QTest::newRow("quotes") << "/home/u/\"quoted\" dir/it's/Korvane";
        QTest::newRow("shell characters") << "/home/u/$HOME/`id`/a\\b/100%/%f/Korvane";
        QTest::newRow("non-latin") << QString::fromUtf8("/home/ü/Прога/Korvane");
    }

    void autostartEntryStartsTheExactProgram()
    {
        QFETCH(QString, program);
        os::LinuxAutostart autostart;
        QVERIFY(!autostart.exists("KORVANE"));
        QVERIFY(autostart.write("KORVANE", program));
        // Writing a second time checks that replacing an existing entry succeeds.
        QVERIFY(autostart.write("KORVANE", program));
        QVERIFY(autostart.exists("KORVANE"));
        QCOMPARE(programOfExec(execLine(entry)), program);
        // Replacing leaves exactly the one entry behind, no temporary files.
        QCOMPARE(QDir(config.path() + "/autostart").entryList(QDir::Files | QDir::Hidden),
                 QStringList{"KORVANE.desktop"});
        QVERIFY(autostart.remove("KORVANE"));
        QVERIFY(!autostart.exists("KORVANE"));
        // Removing an entry that is already gone still returns true.
        QVERIFY(autostart.remove("KORVANE"));
    }

    void autostartRefusesControlCharacters()
    {
        os::LinuxAutostart autostart;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("control characters"));
        // The newline would start a second Exec line. write must warn, refuse, and leave no file
        // behind.
        QVERIFY(!autostart.write("KORVANE", "/tmp/a\nExec=/bin/evil"));
        QVERIFY(!QFile::exists(entry));
    }

    void plantedLinkIsReplacedNeverFollowed()
    {
        const QString victim = config.path() + "/victim";
        writeFile(victim, "precious\n");
        QVERIFY(QDir().mkpath(config.path() + "/autostart"));
        // The entry path is made a symbolic link to another file. Writing must replace the link
        // with a regular file and leave the link's target untouched.
        QVERIFY(QFile::link(victim, entry));
        os::LinuxAutostart autostart;
        QVERIFY(!autostart.exists("KORVANE")); // a link is not our entry
        QVERIFY(autostart.write("KORVANE", "/opt/korvane/Korvane"));
        QVERIFY(!QFileInfo(entry).isSymLink());
        QCOMPARE(programOfExec(execLine(entry)), QStringLiteral("/opt/korvane/Korvane"));
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("precious\n"));

        QVERIFY(autostart.remove("KORVANE"));
        // A link planted again is removed itself; its target must survive.
        QVERIFY(QFile::link(victim, entry));
        QVERIFY(autostart.remove("KORVANE"));
        QVERIFY(!QFileInfo(entry).isSymLink());
        QVERIFY(QFile::exists(victim));
    }

    void platformRunOnStartUsesTheEntry()
    {
        // run-on-start is expected to go through the same autostart entry, naming this test
        // program.
        WindowsPlatform platform;
        QVERIFY(!platform.isRunOnStart());
        platform.setRunOnStart(true);
        QVERIFY(platform.isRunOnStart());
        QCOMPARE(programOfExec(execLine(entry)), QCoreApplication::applicationFilePath());
        platform.setRunOnStart(false);
        QVERIFY(!platform.isRunOnStart());
        QVERIFY(!QFile::exists(entry));
    }

    void tcpTableReadsBothFamilies()
    {
        const QString tcp = config.path() + "/tcp";
        const QString tcp6 = config.path() + "/tcp6";
        // The first file holds a listening row and an established row. The second holds one IPv6
        // listening row with fewer trailing columns.
        writeFile(tcp, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
                       "retrnsmt   uid  timeout inode\n"
                       "   0: 0500020A:0D3D 00000000:0000 0A 00000000:00000000 00:00000000 "
                       "00000000     0        0 1 1 0 100 0 0 10 0\n"
                       "   1: 0100007F:0D3D 0200007F:C350 01 00000000:00000000 00:00000000 "
                       "00000000     0        0 2 1 0 20 4 30 10 -1\n");
        writeFile(tcp6, "  sl  local_address remote_address st tx_queue rx_queue\n"
                        "   0: 000080FE000000000000000078563412:0D3D "
                        "00000000000000000000000000000000:0000 0A 00000000:00000000\n");
        os::LinuxTcpTable table({tcp, tcp6});
        QVector<os::TcpRow> rows;
        // read returns 0 on success and fills rows in file order, IPv4 rows before the IPv6 one.
        QCOMPARE(table.read(rows), 0);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].state, 2); // LISTEN
        QCOMPARE(rows[0].localAddress, QHostAddress("10.2.0.5"));
        QCOMPARE(rows[0].localPort, quint16(3389));
        QCOMPARE(rows[1].state, 5); // ESTABLISHED
        QCOMPARE(rows[1].remoteAddress, QHostAddress("127.0.0.2"));
        QCOMPARE(rows[1].remotePort, quint16(50000));
        QCOMPARE(rows[2].localAddress, QHostAddress("fe80::1234:5678"));
        QCOMPARE(rows[2].state, 2);
        // Row 0 listens on port 3389, which IsRdpListening reports.
        QVERIFY(WindowsPlatform::IsRdpListening(table));

        // A missing file among several is skipped, leaving the two IPv4 rows. When every file is
        // missing, read returns non-zero and nothing counts as listening.
        os::LinuxTcpTable withoutIpv6({tcp, config.path() + "/missing"});
        QCOMPARE(withoutIpv6.read(rows), 0);
        QCOMPARE(rows.size(), 2);
        os::LinuxTcpTable missing({config.path() + "/missing"});
        QVERIFY(missing.read(rows) != 0);
        QVERIFY(!WindowsPlatform::IsRdpListening(missing));
    }

    void administratorMeansNetAdmin()
    {
        // Without root the test is skipped, or fails when the end-to-end run demands it.
        if (geteuid() != 0) {
            if (korvane::test::e2eRequired())
                QFAIL("needs root to hold CAP_NET_ADMIN (KORVANE_REQUIRE_E2E=1)");
            QSKIP("needs root to hold CAP_NET_ADMIN");
        }
        QVERIFY(WindowsPlatform::isRunningAsAdministrator());
        // The same program with CAP_NET_ADMIN dropped, and no helper on its bus, is not an
        // administrator.
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Pointing the system bus at a path with no socket keeps the probe from reaching any
        // helper.
        environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + config.path() + "/no-bus");
        probe.setProcessEnvironment(environment);
        // setpriv clears the inheritable capabilities and takes net_admin out of the bounding set
        // before running the probe.
        probe.start("setpriv", {"--inh-caps=-all", "--bounding-set=-net_admin", "--",
                                KORVANE_PLATFORM_PROBE, "admin"});
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(probe.readAllStandardOutput().trimmed(), QByteArray("administrator: no"));
    }
};

QTEST_GUILESS_MAIN(TestLinuxFacilities)
#include "test_linux_facilities.moc"
