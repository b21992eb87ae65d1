// The whole program as a desktop user runs it: unprivileged, in the lab's client namespace,
// with korvane-helper as root on a private system bus and the real polkitd deciding (the
// launcher builds both, tools/sysbus and tools/lab). Every privileged act goes through the
// helper; the test checks what is on the wire and in the namespace, not what the log says.

#include "server_api.h"
#include "settings.h"
#include "support/lab_fixture.h"
#include "support/lab_wire.h"
#include "support/program_run.h"
#include "support/temporary_user_dirs.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace korvane;
using namespace korvane::test;

namespace {

const QString CONNECTED = QStringLiteral("Connected to");
const QString RESUMED = QStringLiteral("Signed in again with the saved token");
const QString WITHDRAWN = QStringLiteral("Korvane runs without administrator rights");
const QString AUTO_CONNECT_FAILED = QStringLiteral("Automatic connection failed");
const QString HELPER_LEFT = QStringLiteral("The helper left the bus while connected");
const QString HELPER_NAME = QStringLiteral("com.korvane.Helper1");
const int CONNECT_LIMIT_MS = 90000;
const int HELPER_START_LIMIT_MS = 10000;
/// The tunnel of an interface that vanished is gone within this bound.
const int DEPARTURE_BOUND_MS = 2000;

/// A tunnel of ours is up: an OpenVPN device, or the split routes that both kinds of tunnel lay
/// (the lab's charon keeps a device of its own, ipsec0, whatever is dialled).
bool hasTunnel()
{
    for (const QNetworkInterface& device : QNetworkInterface::allInterfaces()) {
        if (device.name().startsWith(QLatin1String("tun")))
            return true;
    }
    QProcess ip;
    ip.start(QStringLiteral("ip"),
             {QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("0.0.0.0/1")});
    return !ip.waitForFinished(10000) || !ip.readAllStandardOutput().trimmed().isEmpty();
}

bool killSwitchTableExists()
{
    QProcess nft;
    nft.start(QStringLiteral("nft"),
              {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
               QStringLiteral("korvane_killswitch")});
    return nft.waitForFinished(10000) && nft.exitStatus() == QProcess::NormalExit &&
           nft.exitCode() == 0;
}

/// The public-IP answer as this namespace sees it now.
IpGettingResult publicIp(const QString& token)
{
    ServerApi api;
    api.setTimeout(5000);
    api.setToken(token);
    return api.receiveIp();
}

/// The real user id of a process; -1 when it is gone.
int uidOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toInt();
    }
    return -1;
}

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString nftRuleset()
{
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")});
    nft.waitForFinished(10000);
    return QString::fromUtf8(nft.readAllStandardOutput());
}

QString flowsText(const QList<WireFlow>& flows)
{
    QStringList lines;
    for (const WireFlow& flow : flows)
        lines << flow.text();
    return lines.join(QStringLiteral("; "));
}

bool chownTree(const QString& path, const QString& uid)
{
    QProcess chown;
    chown.start(QStringLiteral("chown"),
                {QStringLiteral("-R"), uid + QLatin1Char(':') + uid, path});
    return chown.waitForFinished(10000) && chown.exitCode() == 0;
}

} // namespace

class TestProgramHelper : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home;
    /// The run's saved sign-in, made once: Qt fixes the settings store's folder at its first use.
    std::unique_ptr<TemporaryUserDirs> dirs;
    std::unique_ptr<QProcess> helper;
    /// The helper's records, kept across its starts.
    QTemporaryDir helperState{QStringLiteral("/tmp/korvane-helper-state.XXXXXX")};
    LabEnv lab;
    /// The saved sign-in's token.
    QString token;
    /// The lab's certificate authority, copied for the user.
    QString labCa;

    /// korvane-helper as root, as the bus would start it, with its records in the test's folder.
    bool startHelper()
    {
        helper = std::make_unique<QProcess>();
        helper->setProcessChannelMode(QProcess::ForwardedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KORVANE_CHARON_VICI"), lab.value("KORVANE_CHARON_VICI"));
        helper->setProcessEnvironment(env);
        helper->start(QStringLiteral(KORVANE_BINARY_DIR "/helper/korvane-helper"),
                      {QStringLiteral("--state-dir"), helperState.path()});
        if (!helper->waitForStarted(HELPER_START_LIMIT_MS))
            return false;
        QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < HELPER_START_LIMIT_MS) {
            if (bus && bus->isServiceRegistered(HELPER_NAME).value())
                return true;
            QTest::qWait(25);
        }
        return false;
    }

    void stopHelper()
    {
        if (!helper)
            return;
        helper->terminate();
        if (!helper->waitForFinished(10000))
            helper->kill();
        helper->waitForFinished(5000);
        helper.reset();
    }

    /// The user's own folders with the run's saved sign-in, connecting at start over
    /// `protocol`, all owned by `uid`; and the environment the program as that user reads.
    bool prepareUser(const QString& uid, ProtocolType protocol)
    {
        home = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/korvane-user.XXXXXX"));
        qputenv("KORVANE_EXTRA_CA", QFile::encodeName(labCa));
        const QString config = home->filePath(QStringLiteral("config"));
        const QString data = home->filePath(QStringLiteral("data"));
        const QString runtime = home->filePath(QStringLiteral("runtime"));
        const QString ca = home->filePath(QStringLiteral("ca.pem"));
        QProcess copy;
        copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), dirs->configHome(), config});
        if (!home->isValid() || !copy.waitForFinished(10000) || copy.exitCode() != 0)
            return false;
        copy.start(QStringLiteral("cp"), {QStringLiteral("-a"), dirs->dataHome(), data});
        if (!copy.waitForFinished(10000) || copy.exitCode() != 0)
            return false;
        QFile store(config + QStringLiteral("/KORVANE/KORVANE.conf"));
        if (!store.open(QIODevice::ReadWrite))
            return false;
        // A fresh sign-in for each run of the program: a run may refresh its token, and the
        // service forgets the old one. A plain token in the store is taken as it is.
        ServerApi api;
        const LoginResult login =
            api.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
        if (login.code != 0 || login.token.isEmpty())
            return false;
        token = login.token;
        QString text = QString::fromUtf8(store.readAll());
        text.replace(QRegularExpression(QStringLiteral("protocol_type=\\d+")),
                     QStringLiteral("protocol_type=%1").arg(int(protocol)));
        text.replace(QRegularExpression(QStringLiteral("\ntoken=[^\n]*")),
                     QStringLiteral("\ntoken=") + token);
        store.resize(0);
        store.write(text.toUtf8());
        store.close();
        if (!QDir().mkpath(runtime) || !QFile::copy(labCa, ca) || !chownTree(home->path(), uid))
            return false;
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::setPermissions(home->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ExeOther);
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config));
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        qputenv("TMPDIR", QFile::encodeName(runtime));
        qputenv("HOME", QFile::encodeName(home->path()));
        qputenv("KORVANE_EXTRA_CA", QFile::encodeName(ca));
        return true;
    }

    /// The program started as `uid`, writing to a log the user may reach.
    bool startAs(ProgramRun& program, const QString& uid)
    {
        const QString logFolder = QFileInfo(program.log.path()).path();
        QFile::setPermissions(logFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ExeOther);
        QFile::setPermissions(program.log.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::WriteOther | QFile::ReadOther);
        return program.start({QStringLiteral("setpriv"), QStringLiteral("--reuid=") + uid,
                              QStringLiteral("--regid=") + uid, QStringLiteral("--clear-groups"),
                              QStringLiteral("--")});
    }

    /// Waits for a log record of the program; when none comes, its log says why.
    static bool logs(ProgramRun& program, const QString& text, int timeoutMs)
    {
        if (program.log.waitFor(text, timeoutMs))
            return true;
        for (const QByteArray& record : program.log.records())
            qInfo("program: %s", record.constData());
        return false;
    }

    static bool connects(ProgramRun& program) { return logs(program, CONNECTED, CONNECT_LIMIT_MS); }

    static QString allowed() { return qEnvironmentVariable("KORVANE_TEST_ALLOWED_UID"); }
    static QString denied() { return qEnvironmentVariable("KORVANE_TEST_DENIED_UID"); }

    /// Nothing of the tunnel is left, and the network answers unprotected.
    void verifyNothingLeft(int withinMs)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!hasTunnel(), withinMs);
        QVERIFY(!killSwitchTableExists());
        const IpGettingResult after = publicIp(token);
        QCOMPARE(after.code, 0);
        QVERIFY(!after.isProtected);
    }

private slots:
    void initTestCase()
    {
        for (const char* variable :
             {"KORVANE_SYSBUS_UNAVAILABLE", "KORVANE_IKEV2_LAB_UNAVAILABLE"}) {
            const QString reason = qEnvironmentVariable(variable);
            if (reason.isEmpty())
                continue;
            if (e2eRequired())
                QFAIL(qPrintable(reason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));
            QSKIP(qPrintable(reason));
        }
        // The helper cuts and routes for real: only ever inside the lab's client namespace.
        assertNotHostNetns();
        lab = LabEnv::current();
        QVERIFY(!lab.isEmpty());
        QVERIFY(!allowed().isEmpty() && !denied().isEmpty());
        labCa = qEnvironmentVariable("KORVANE_EXTRA_CA");
        // One sign-in for the run; each test gets a copy of it.
        dirs = std::make_unique<TemporaryUserDirs>();
        QVERIFY(dirs->isValid());
        QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));
        token = Settings().token();
        QVERIFY(!token.isEmpty());
    }

    void init() { QVERIFY(startHelper()); }

    void cleanup()
    {
        stopHelper();
        home.reset();
    }

    void connectsAsTheUserThroughTheHelper_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::newRow("OpenVPN UDP") << int(ProtocolType::OpenVpnUdp);
        QTest::newRow("OpenVPN TCP") << int(ProtocolType::OpenVpnTcp);
        QTest::newRow("IKEv2") << int(ProtocolType::IKEv2);
    }

    void connectsAsTheUserThroughTheHelper()
    {
        QFETCH(int, protocol);
        QVERIFY(prepareUser(allowed(), ProtocolType(protocol)));
        ProgramRun program;
        QVERIFY(startAs(program, allowed()));
        QVERIFY(program.log.waitFor(RESUMED, PROGRAM_START_LIMIT_MS));
        QVERIFY(connects(program));
        QVERIFY(!program.log.waitFor(WITHDRAWN, 0));
        // No process of the interface runs as root.
        QCOMPARE(QString::number(uidOf(program.process.processId())), allowed());
        const IpGettingResult connected = publicIp(token);
        QCOMPARE(connected.code, 0);
        QVERIFY(connected.isProtected);
        QCOMPARE(connected.ip, lab.value("KORVANE_LAB_EXIT_ADDR"));

        QVERIFY(program.terminate());
        verifyNothingLeft(DEPARTURE_BOUND_MS);
    }

    void lookupsAndIpv6StayInTheTunnel_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<QString>("word");
        QTest::newRow("OpenVPN UDP") << int(ProtocolType::OpenVpnUdp) << QStringLiteral("udp");
        QTest::newRow("IKEv2") << int(ProtocolType::IKEv2) << QStringLiteral("ikev2");
    }

    /// The helper sets the pushed resolvers and lays the tunnel's rules for the user's program:
    /// counted on the wire, lookups reach only the tunnel's resolver and no IPv6 leaves; after
    /// the program quits the resolvers and nftables are as before.
    void lookupsAndIpv6StayInTheTunnel()
    {
        QFETCH(int, protocol);
        QFETCH(QString, word);
        const QString resolvConf = readAll(QStringLiteral("/etc/resolv.conf"));
        const QString ruleset = nftRuleset();
        QVERIFY(lab_probe::pingsV6Host(lab)); // the host outside the tunnel answers before
        QVERIFY(prepareUser(allowed(), ProtocolType(protocol)));
        ProgramRun program;
        QVERIFY(startAs(program, allowed()));
        QVERIFY(connects(program));
        QTRY_VERIFY_WITH_TIMEOUT(publicIp(token).isProtected, CONNECT_LIMIT_MS);

        LabWire wire(lab);
        QList<WireFlow> flows;
        QVERIFY2(wire.reset(), qPrintable(wire.error()));
        const QString tunnelLog = lab.value("KORVANE_LAB_TUNNEL_DNS_LOG");
        const QString localLog = lab.value("KORVANE_LAB_LOCAL_DNS_LOG");
        for (int i = 0; i < 3; ++i) {
            const QString name =
                QStringLiteral("helper-%1-%2-%3.lab.test").arg(word).arg(::getpid()).arg(i);
            QCOMPARE(lab_probe::lookUp(name), lab.value("KORVANE_LAB_TUNNEL_DNS_ANSWER"));
            QVERIFY2(readAll(tunnelLog).contains(QLatin1Char(' ') + name + QLatin1Char(' ')),
                     qPrintable(name + " did not reach the tunnel's resolver"));
            QVERIFY2(!readAll(localLog).contains(QLatin1Char(' ') + name + QLatin1Char(' ')),
                     qPrintable(name + " reached the local resolver"));
        }
        QVERIFY(!lab_probe::pingsV6Host(lab));
        QVERIFY(!lab_probe::fetchesFromV6Host(lab));
        QVERIFY2(wire.read(flows), qPrintable(wire.error()));
        const QStringList leaked = disallowed(flows, leak_policy::connected(lab, word));
        QVERIFY2(leaked.isEmpty(), qPrintable("left outside the tunnel: " + leaked.join("; ") +
                                              "; all: " + flowsText(flows)));
        QVERIFY2(!seen(flows, {QString(), lab.value("KORVANE_LAB_V6_HOST"), QString()}),
                 qPrintable("IPv6 reached the wire: " + flowsText(flows)));
        QVERIFY2(seen(flows, leak_policy::tunnel(lab, word).at(word == "ikev2" ? 1 : 0)),
                 qPrintable("the counters saw no tunnel traffic: " + flowsText(flows)));

        QVERIFY(program.terminate());
        verifyNothingLeft(DEPARTURE_BOUND_MS);
        QCOMPARE(readAll(QStringLiteral("/etc/resolv.conf")), resolvConf);
        QCOMPARE(nftRuleset(), ruleset);
        QVERIFY(lab_probe::pingsV6Host(lab));
    }

    void deniedUserIsWarnedAndNothingChanges()
    {
        QVERIFY(prepareUser(denied(), ProtocolType::OpenVpnUdp));
        // On a display the user may reach: the warning and the failed connection's box wait
        // for the user, who reads each and presses Enter.
        XvfbDisplay display;
        QVERIFY2(display.start(), qPrintable(display.lastError()));
        QVERIFY(chownTree(QFileInfo(display.authorityFile()).path(), denied()));
        ProgramRun program(&display);
        QVERIFY(startAs(program, denied()));
        QVERIFY(program.log.waitFor(WITHDRAWN, PROGRAM_START_LIMIT_MS));
        for (int box = 0; box < 3 && !program.log.waitFor(AUTO_CONNECT_FAILED, 0); ++box)
            program.answerBox(QStringLiteral("KORVANE"));
        QVERIFY(program.log.waitFor(AUTO_CONNECT_FAILED, CONNECT_LIMIT_MS));
        QVERIFY(!program.log.waitFor(CONNECTED, 0));
        QVERIFY(!hasTunnel());
        QVERIFY(!killSwitchTableExists());
        QVERIFY(program.terminate());
        verifyNothingLeft(0);
    }

    void killedInterfaceTakesItsTunnelWithIt()
    {
        QVERIFY(prepareUser(allowed(), ProtocolType::OpenVpnUdp));
        ProgramRun program;
        QVERIFY(startAs(program, allowed()));
        QVERIFY(connects(program));
        QVERIFY(hasTunnel());
        ::kill(pid_t(program.process.processId()), SIGKILL);
        QVERIFY(program.process.waitForFinished(5000));
        verifyNothingLeft(DEPARTURE_BOUND_MS);
    }

    void killedHelperShowsDisconnected()
    {
        const QString resolvConf = readAll(QStringLiteral("/etc/resolv.conf"));
        const QString ruleset = nftRuleset();
        QVERIFY(prepareUser(allowed(), ProtocolType::OpenVpnUdp));
        ProgramRun program;
        QVERIFY(startAs(program, allowed()));
        QVERIFY(connects(program));
        // Once the connect has ended: the tunnel carries.
        QTRY_VERIFY_WITH_TIMEOUT(publicIp(token).isProtected, CONNECT_LIMIT_MS);
        ::kill(pid_t(helper->processId()), SIGKILL);
        QVERIFY(helper->waitForFinished(5000));
        helper.reset();
        QVERIFY(logs(program, HELPER_LEFT, DEPARTURE_BOUND_MS + 3000));
        QCOMPARE(program.process.state(), QProcess::Running);
        // The next helper start clears what the killed one left: the tunnel, its resolvers and
        // its rules.
        QVERIFY(startHelper());
        verifyNothingLeft(DEPARTURE_BOUND_MS);
        QCOMPARE(readAll(QStringLiteral("/etc/resolv.conf")), resolvConf);
        QCOMPARE(nftRuleset(), ruleset);
        QVERIFY(program.terminate());
    }
};

QTEST_GUILESS_MAIN(TestProgramHelper)
#include "test_program_helper.moc"
