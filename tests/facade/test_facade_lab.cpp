// The facade and the program end to end in the network lab: real OpenVPN servers, the stand-in
// service and real traffic through the tunnel. Each test function brings its work into the lab's
// client namespace (the outer run only sets up and judges).

#include "settings.h"
#include "support/lab_fixture.h"
#include "support/lab_rig.h"
#include "support/program_run.h"
#include "support/temporary_user_dirs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

using namespace korvane::test;

namespace {

const int INNER_LIMIT_MS = 180000;

QString labValue(const char* key)
{
    return LabEnv::current().value(QString::fromLatin1(key));
}

bool hasTunnelDevice()
{
    for (const QNetworkInterface& device : QNetworkInterface::allInterfaces()) {
        if (device.flags() & QNetworkInterface::IsPointToPoint)
            return true;
    }
    return false;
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

/// The public-IP answer as this namespace sees it now, asked with the saved sign-in.
IpGettingResult publicIp()
{
    korvane::ServerApi api;
    api.setTimeout(5000);
    api.setToken(korvane::Settings().token());
    return api.receiveIp();
}

const QString CONNECTED = QStringLiteral("Connected to");
const QString RESUMED = QStringLiteral("Signed in again with the saved token");
const QString CUT = QStringLiteral("Internet stopped by killswitch");
const QString CUT_LIFTED = QStringLiteral("A network cut left by an earlier run was lifted");
const int CONNECT_LIMIT_MS = 90000;
/// How long a quit may take, and what the test allows on top for starting and reaping.
const int QUIT_BOUND_MS = 10000;
const int QUIT_SLACK_MS = 3000;
/// CPU a quit may use. Waits that spin to their limits use a core for the whole quit bound; a
/// sound quit in a sanitizer build on a loaded machine has been seen to use about 2 s, so half the
/// bound tells the two apart.
const int QUIT_CPU_LIMIT_MS = QUIT_BOUND_MS / 2;

/// The OpenVPN client the program runs as its child; 0 when none.
qint64 clientOf(const QProcess& program)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(program.processId());
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks + QLatin1Char('/') + task + QStringLiteral("/children"));
        if (!children.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& child : children.readAll().split(' ')) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(QString::fromLatin1(child)));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "openvpn")
                return child.toLongLong();
        }
    }
    return 0;
}

/// Whether the process runs (a zombie has ended).
bool runs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    return !text.mid(text.lastIndexOf(')') + 2).startsWith('Z');
}

/// CPU time (user and system) of a running process, in milliseconds.
qint64 cpuMsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are the 14th and 15th fields; the list starts at the 3rd.
    return (fields.value(11).toLongLong() + fields.value(12).toLongLong()) * 1000 /
           ::sysconf(_SC_CLK_TCK);
}

/// CPU time of every ended child of this process so far, in milliseconds.
qint64 endedChildrenCpuMs()
{
    rusage usage = {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

/// The path of the program's public-IP lookup on the stand-in service.
QString lookupPath()
{
    return QUrl(LabEnv::current().value(QStringLiteral("KORVANE_IP_URL"))).path() +
           QStringLiteral("/json");
}

/// Makes the next `times` public-IP lookups answer with the client's own address, unprotected.
bool nextLookupUnprotected(int times = 1)
{
    const LabEnv env = LabEnv::current();
    const QJsonObject body{
        {QStringLiteral("ip"), env.value(QStringLiteral("KORVANE_LAB_CLIENT_ADDR"))},
        {QStringLiteral("protected"), false},
        {QStringLiteral("country_code"), QStringLiteral("US")}};
    const QJsonObject override{
        {QStringLiteral("path"), lookupPath()},
        {QStringLiteral("body"),
         QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))},
        {QStringLiteral("times"), times}};
    return StandInClient(env).control({{QStringLiteral("override"), QJsonArray{override}}});
}

/// Makes the next public-IP lookup take `ms` before it answers.
bool nextLookupSlow(int ms)
{
    const LabEnv env = LabEnv::current();
    const QJsonObject override{{QStringLiteral("path"), lookupPath()},
                               {QStringLiteral("delay_ms"), ms},
                               {QStringLiteral("times"), 1}};
    return StandInClient(env).control({{QStringLiteral("override"), QJsonArray{override}}});
}

/// A folder of this run for the single-instance marker, so programs of parallel runs never meet.
class PrivateInstanceFolder
{
public:
    PrivateInstanceFolder() { qputenv("TMPDIR", QFile::encodeName(folder.path())); }

private:
    QTemporaryDir folder;
};

/// After the quit, nothing of the program is left: no client, no tunnel, no cut, and the
/// network answers unprotected.
void verifyNothingLeft(qint64 client)
{
    QTRY_VERIFY_WITH_TIMEOUT(!runs(client), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(!hasTunnelDevice(), 2000);
    QVERIFY(!killSwitchTableExists());
    const IpGettingResult after = publicIp();
    QCOMPARE(after.code, 0);
    QVERIFY(!after.isProtected);
}

} // namespace

class TestFacadeLab : public QObject
{
    Q_OBJECT

private slots:
    void connectAndDisconnectOverOpenVpn_data();
    void connectAndDisconnectOverOpenVpn();
    void destructionRestoresACutNetwork();
    void secondInstanceKeepsTheFirstOnesTunnel();
    void killedProgramLeavesNoClient();
    void cutOfAKilledProgramIsLiftedAtTheNextStart();
    void quitDuringAHopelessConnectIsQuickAndIdle();
    void quitIsNeverABreak_data();
    void quitIsNeverABreak();

private:
    /// Outer run: brings the lab up once and runs the current test row inside its client
    /// namespace, where selfNetns() is set and the work is done.
    void runInLab();

    LabFixture lab;
};

void TestFacadeLab::runInLab()
{
    KORVANE_RUN_IN_LAB(lab, INNER_LIMIT_MS);
}

void TestFacadeLab::connectAndDisconnectOverOpenVpn_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("udp") << int(ProtocolType::OpenVpnUdp);
    QTest::newRow("tcp") << int(ProtocolType::OpenVpnTcp);
}

void TestFacadeLab::connectAndDisconnectOverOpenVpn()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    QFETCH(int, protocol);
    TemporaryUserDirs dirs;
    korvane::ServerApi api;
    korvane::VpnManager facade(api);
    facade.settings().setProtocolTypes(QFlags<ProtocolType>(protocol));
    const OperationResult signIn =
        facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
    QVERIFY2(signIn.success, qPrintable(signIn.message));
    QVERIFY(!facade.isConnected());
    QCOMPARE(facade.ipAdress(), labValue("KORVANE_LAB_CLIENT_ADDR"));

    const OperationResult connected = facade.connect();
    QVERIFY2(connected.success, qPrintable(connected.message));
    QCOMPARE(facade.connection().mode(), korvane::ConnectionChain::Connected);
    facade.udpateIpInformation();
    QVERIFY(facade.isConnected());
    QVERIFY(facade.isProtected());
    QCOMPARE(facade.ipAdress(), labValue("KORVANE_LAB_EXIT_ADDR"));
    QCOMPARE(facade.isProtectedText(), QStringLiteral("label.protected"));

    const OperationResult disconnected = facade.disconnect();
    QVERIFY2(disconnected.success, qPrintable(disconnected.message));
    QCOMPARE(facade.connection().mode(), korvane::ConnectionChain::Disconnected);
    facade.udpateIpInformation();
    QVERIFY(!facade.isConnected());
    QCOMPARE(facade.ipAdress(), labValue("KORVANE_LAB_CLIENT_ADDR"));
    QVERIFY(!hasTunnelDevice());
}

void TestFacadeLab::destructionRestoresACutNetwork()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    TemporaryUserDirs dirs;
    korvane::ServerApi api;
    std::unique_ptr<korvane::VpnManager> facade(new korvane::VpnManager(api));
    facade->settings().setKillSwitch(true);
    facade->settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    QVERIFY(
        facade->loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD).success);
    const OperationResult connected = facade->connect();
    QVERIFY2(connected.success, qPrintable(connected.message));
    QVERIFY(hasTunnelDevice());

    // The kill switch cuts the network while the tunnel still runs. No event loop runs from here
    // on, so the keeper does not notice the cut before the facade goes.
    facade->killSwitcher().stopInternet();
    QVERIFY(facade->killSwitchWasDisconnectingTheInternet());
    QVERIFY(killSwitchTableExists());

    facade.reset();

    QVERIFY(!killSwitchTableExists());
    QVERIFY(!hasTunnelDevice());
    const IpGettingResult after = api.receiveIp();
    QCOMPARE(after.code, 0);
    QVERIFY(!after.isProtected);
    QCOMPARE(after.ip, labValue("KORVANE_LAB_CLIENT_ADDR"));
}

void TestFacadeLab::secondInstanceKeepsTheFirstOnesTunnel()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    QTemporaryDir ipcFolder;
    QVERIFY(ipcFolder.isValid());
    // The single-instance lock lives in the runtime folder; a private one keeps this run's apart.
    qputenv("TMPDIR", QFile::encodeName(ipcFolder.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(ipcFolder.path()));
    TemporaryUserDirs dirs;
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));

    ProgramRun first;
    QVERIFY(first.start());
    QVERIFY(first.log.waitFor(QStringLiteral("Connected to"), 90000));
    QVERIFY(publicIp().isProtected);

    ProgramRun second;
    QVERIFY(second.start());
    QVERIFY(second.endAlreadyRunningStart());
    QVERIFY(!second.log.waitFor(QStringLiteral("Korvane is started"), 0));

    QCOMPARE(first.process.state(), QProcess::Running);
    QVERIFY(hasTunnelDevice());
    const IpGettingResult during = publicIp();
    QCOMPARE(during.code, 0);
    QVERIFY(during.isProtected);

    // A clean quit takes the tunnel down with the program.
    QVERIFY(first.terminate());
    QVERIFY(!hasTunnelDevice());
    const IpGettingResult after = publicIp();
    QCOMPARE(after.code, 0);
    QVERIFY(!after.isProtected);
}

void TestFacadeLab::killedProgramLeavesNoClient()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    PrivateInstanceFolder instances;
    TemporaryUserDirs dirs;
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));
    ProgramRun program;
    QVERIFY(program.start());
    QVERIFY(program.log.waitFor(CONNECTED, CONNECT_LIMIT_MS));
    const qint64 client = clientOf(program.process);
    QVERIFY(runs(client));

    ::kill(pid_t(program.process.processId()), SIGKILL);
    QVERIFY(program.process.waitForFinished(5000));
    // The client follows its parent within 2 s, taking its tunnel with it.
    verifyNothingLeft(client);
}

void TestFacadeLab::cutOfAKilledProgramIsLiftedAtTheNextStart()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    PrivateInstanceFolder instances;
    TemporaryUserDirs dirs;
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));
    korvane::Settings().setKillSwitch(true);

    ProgramRun first;
    QVERIFY(first.start());
    QVERIFY(first.log.waitFor(CONNECTED, CONNECT_LIMIT_MS));
    // The keeper's next check reads a leak: the kill switch cuts the network. The status page's
    // own lookup may take the first leaky answer; one left over goes to the next start's resumed
    // sign-in, which only needs an answer.
    QVERIFY(nextLookupUnprotected(2));
    QVERIFY2(first.log.waitFor(CUT, CONNECT_LIMIT_MS), first.log.records().join('\n').constData());
    QVERIFY(killSwitchTableExists());
    ::kill(pid_t(first.process.processId()), SIGKILL);
    QVERIFY(first.process.waitForFinished(5000));
    QVERIFY(killSwitchTableExists());

    ProgramRun second;
    QVERIFY(second.start());
    QVERIFY(second.log.waitFor(RESUMED, PROGRAM_START_LIMIT_MS));
    QVERIFY(second.log.waitFor(CUT_LIFTED, 0));
    QVERIFY(second.log.waitFor(CONNECTED, CONNECT_LIMIT_MS));
    QVERIFY(publicIp().isProtected);
    const qint64 client = clientOf(second.process);
    QVERIFY(second.terminate());
    verifyNothingLeft(client);
}

void TestFacadeLab::quitDuringAHopelessConnectIsQuickAndIdle()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    PrivateInstanceFolder instances;
    TemporaryUserDirs dirs;
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));
    const LabEnv env = LabEnv::current();
    // Its packets vanish: the client waits for an answer that never comes.
    QVERIFY(labCommand(env, QStringLiteral("break"), {QStringLiteral("--drop")}));
    struct Restore
    {
        const LabEnv& env;
        ~Restore() { labCommand(env, QStringLiteral("restore")); }
    } restore{env};

    const qint64 childrenBefore = endedChildrenCpuMs();
    ProgramRun program;
    QVERIFY(program.start());
    // The client runs and cannot reach its server: the connect would take its full limits.
    QTRY_VERIFY_WITH_TIMEOUT(runs(clientOf(program.process)), PROGRAM_START_LIMIT_MS);
    const qint64 client = clientOf(program.process);
    const qint64 cpuBefore = cpuMsOf(program.process.processId());
    QVERIFY(cpuBefore >= 0);
    QElapsedTimer quitting;
    quitting.start();
    QVERIFY(program.terminate());
    const qint64 quitMs = quitting.elapsed();
    const qint64 quitCpuMs = endedChildrenCpuMs() - childrenBefore - cpuBefore;
    QVERIFY2(quitMs < QUIT_BOUND_MS + QUIT_SLACK_MS, qPrintable(QString::number(quitMs)));
    // The waits end at once instead of spinning to their limits.
    QVERIFY2(quitCpuMs < QUIT_CPU_LIMIT_MS, qPrintable(QString::number(quitCpuMs)));
    QVERIFY(!program.log.waitFor(CONNECTED, 0));
    QTRY_VERIFY_WITH_TIMEOUT(!runs(client), 2000);
    QVERIFY(!hasTunnelDevice());
}

void TestFacadeLab::quitIsNeverABreak_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("duringACheck");
    QTest::newRow("SIGTERM during a check") << int(SIGTERM) << true;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false;
}

void TestFacadeLab::quitIsNeverABreak()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    QFETCH(int, signal);
    QFETCH(bool, duringACheck);
    PrivateInstanceFolder instances;
    TemporaryUserDirs dirs;
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));
    korvane::Settings().setKillSwitch(true);
    ProgramRun program;
    QVERIFY(program.start());
    QVERIFY(program.log.waitFor(CONNECTED, CONNECT_LIMIT_MS));
    const qint64 client = clientOf(program.process);
    QVERIFY(runs(client));
    if (duringACheck) {
        // The keeper checks every 1.5 s: within 2.5 s its next check is waiting for this reply.
        QVERIFY(nextLookupSlow(8000));
        QTest::qWait(2500);
    }
    QElapsedTimer quitting;
    quitting.start();
    ::kill(pid_t(program.process.processId()), signal);
    QVERIFY(program.waitForCleanExit());
    QVERIFY2(quitting.elapsed() < QUIT_BOUND_MS + QUIT_SLACK_MS,
             qPrintable(QString::number(quitting.elapsed())));
    QVERIFY(!program.log.waitFor(CUT, 0));
    verifyNothingLeft(client);
}

QTEST_GUILESS_MAIN(TestFacadeLab)
#include "test_facade_lab.moc"
