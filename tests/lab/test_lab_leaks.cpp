// No leak in any state, counted on the wire: the whole test program runs in the lab's client
// namespace (OpenVPN UDP and TCP servers and the IKEv2 responder), and the lab's counters on the
// client's uplink say what left and to where while the program connects, while it is connected
// and after it disconnected. Lookups made while connected reach only the tunnel's resolver.
// A program killed or terminated while connected leaves the resolver configuration, the routes
// and nftables as they were, at the latest once it starts again.

#include "settings.h"
#include "support/lab_wire.h"
#include "support/program_run.h"
#include "support/temporary_user_dirs.h"

#include <QFile>
#include <QProcess>
#include <QtTest>
#include <csignal>

using namespace korvane::test;

namespace {

const int CONNECT_LIMIT_MS = 90000;
const QString CONNECTED = QStringLiteral("Connected to");
const QString RESOLVERS_PUT_BACK =
    QStringLiteral("The resolver configuration an earlier run left was put back");
const int LOOKUPS = 5;

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(1000);
        return QStringLiteral("<%1 did not end>").arg(program);
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

/// What the program may change and must put back: the resolver file, the main routing tables,
/// the routing rules and every nftables table.
struct SystemState
{
    QString resolvConf;
    QString routes;
    QString rules;
    QString nftables;

    static SystemState now()
    {
        return {readFile(QStringLiteral("/etc/resolv.conf")),
                run(QStringLiteral("ip"),
                    {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
                     QStringLiteral("table"), QStringLiteral("main")}) +
                    run(QStringLiteral("ip"),
                        {QStringLiteral("-6"), QStringLiteral("route"), QStringLiteral("show"),
                         QStringLiteral("table"), QStringLiteral("main")}),
                run(QStringLiteral("ip"), {QStringLiteral("rule")}),
                run(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")})};
    }
    bool operator==(const SystemState& other) const
    {
        return resolvConf == other.resolvConf && routes == other.routes && rules == other.rules &&
               nftables == other.nftables;
    }
    QString text() const
    {
        return QStringLiteral("resolv.conf:\n%1\nroutes:\n%2\nrules:\n%3\nnftables:\n%4")
            .arg(resolvConf, routes, rules, nftables);
    }
};

/// The address the system resolver gives for `name`; empty when it gave none.
QString lookUp(const QString& name)
{
    return run(QStringLiteral("getent"), {QStringLiteral("ahostsv4"), name})
        .section(QLatin1Char(' '), 0, 0)
        .trimmed();
}

QString protocolWord(int protocol)
{
    switch (ProtocolType(protocol)) {
    case ProtocolType::OpenVpnUdp:
        return QStringLiteral("udp");
    case ProtocolType::OpenVpnTcp:
        return QStringLiteral("tcp");
    default:
        return QStringLiteral("ikev2");
    }
}

QString flowsText(const QList<WireFlow>& flows)
{
    QStringList lines;
    for (const WireFlow& flow : flows)
        lines << flow.text();
    return lines.join(QStringLiteral("; "));
}

} // namespace

class TestLabLeaks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void noLeakInAnyState_data();
    void noLeakInAnyState();
    void killedOrTerminatedProgramLeavesTheSystemAsBefore_data();
    void killedOrTerminatedProgramLeavesTheSystemAsBefore();

private:
    /// Looks up fresh names through the system resolver: every one must be answered by the
    /// resolver whose answer is `answerKey` and reach the log `seenKey`, none the log
    /// `unseenKey`.
    void lookUpThrough(const QString& tag, const char* answerKey, const char* seenKey,
                       const char* unseenKey);

    LabEnv m_lab;
    /// One set for the whole run: the key that protects the saved sign-in is read once per
    /// process, and the program started later must find the same one.
    std::unique_ptr<TemporaryUserDirs> m_dirs;
};

void TestLabLeaks::initTestCase()
{
    const QString unavailable = qEnvironmentVariable("KORVANE_IKEV2_LAB_UNAVAILABLE");
    if (!unavailable.isEmpty()) {
        if (e2eRequired())
            QFAIL(qPrintable("the lab is required but cannot run: " + unavailable));
        QSKIP(qPrintable(unavailable));
    }
    assertNotHostNetns();
    m_lab = LabEnv::current();
    m_dirs.reset(new TemporaryUserDirs);
    QVERIFY2(!m_lab.value(QStringLiteral("KORVANE_CHARON_VICI")).isEmpty(),
             "the lab was brought up without IKEv2");
    QVERIFY2(!m_lab.value(QStringLiteral("KORVANE_LAB_TUNNEL_DNS_ADDR")).isEmpty(),
             "the lab has no resolvers");
}

void TestLabLeaks::lookUpThrough(const QString& tag, const char* answerKey, const char* seenKey,
                                 const char* unseenKey)
{
    const QString seenLog = m_lab.value(QString::fromLatin1(seenKey));
    const QString unseenLog = m_lab.value(QString::fromLatin1(unseenKey));
    for (int i = 0; i < LOOKUPS; ++i) {
        const QString name = QStringLiteral("%1-%2.lab.test").arg(tag).arg(i);
        QCOMPARE(lookUp(name), m_lab.value(QString::fromLatin1(answerKey)));
        QVERIFY2(readFile(seenLog).contains(QLatin1Char(' ') + name + QLatin1Char(' ')),
                 qPrintable(name + " did not reach " + seenLog));
        QVERIFY2(!readFile(unseenLog).contains(QLatin1Char(' ') + name + QLatin1Char(' ')),
                 qPrintable(name + " reached " + unseenLog));
    }
}

void TestLabLeaks::noLeakInAnyState_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("OpenVPN UDP") << int(ProtocolType::OpenVpnUdp);
    QTest::newRow("OpenVPN TCP") << int(ProtocolType::OpenVpnTcp);
    QTest::newRow("IKEv2") << int(ProtocolType::IKEv2);
}

void TestLabLeaks::noLeakInAnyState()
{
    QFETCH(int, protocol);
    const QString word = protocolWord(protocol);
    const QString tag = QStringLiteral("%1-%2").arg(word).arg(::getpid());
    const SystemState before = SystemState::now();
    korvane::ServerApi api;
    korvane::VpnManager facade(api);
    facade.settings().setProtocolTypes(QFlags<ProtocolType>(protocol));
    const OperationResult signIn =
        facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
    QVERIFY2(signIn.success, qPrintable(signIn.message));
    LabWire wire(m_lab);
    QList<WireFlow> flows;

    // Connecting: the service's requests and the VPN server's handshake only.
    QVERIFY2(wire.reset(), qPrintable(wire.error()));
    const OperationResult connected = facade.connect();
    QVERIFY2(connected.success, qPrintable(connected.message));
    QVERIFY2(wire.read(flows), qPrintable(wire.error()));
    QVERIFY2(disallowed(flows, leak_policy::connecting(m_lab, word)).isEmpty(),
             qPrintable("left while connecting: " +
                        disallowed(flows, leak_policy::connecting(m_lab, word)).join("; ") +
                        "; all: " + flowsText(flows)));
    QVERIFY2(seen(flows, leak_policy::tunnel(m_lab, word).first()),
             qPrintable("the counters saw no handshake: " + flowsText(flows)));

    // Connected: lookups and the program's own checks go through the tunnel, to its resolver.
    QVERIFY2(wire.reset(), qPrintable(wire.error()));
    lookUpThrough(tag + QStringLiteral("-in"), "KORVANE_LAB_TUNNEL_DNS_ANSWER",
                  "KORVANE_LAB_TUNNEL_DNS_LOG", "KORVANE_LAB_LOCAL_DNS_LOG");
    facade.udpateIpInformation();
    QVERIFY(facade.isProtected());
    QVERIFY2(wire.read(flows), qPrintable(wire.error()));
    QVERIFY2(disallowed(flows, leak_policy::connected(m_lab, word)).isEmpty(),
             qPrintable("left outside the tunnel while connected: " +
                        disallowed(flows, leak_policy::connected(m_lab, word)).join("; ") +
                        "; all: " + flowsText(flows)));
    QVERIFY2(seen(flows, leak_policy::tunnel(m_lab, word).at(word == "ikev2" ? 1 : 0)),
             qPrintable("the counters saw no tunnel traffic: " + flowsText(flows)));

    // After disconnect: everything as before, lookups to the system resolver again.
    const OperationResult disconnected = facade.disconnect();
    QVERIFY2(disconnected.success, qPrintable(disconnected.message));
    QTRY_COMPARE_WITH_TIMEOUT(SystemState::now().text(), before.text(), 5000);
    QVERIFY2(wire.reset(), qPrintable(wire.error()));
    lookUpThrough(tag + QStringLiteral("-out"), "KORVANE_LAB_LOCAL_DNS_ANSWER",
                  "KORVANE_LAB_LOCAL_DNS_LOG", "KORVANE_LAB_TUNNEL_DNS_LOG");
    QVERIFY2(wire.read(flows), qPrintable(wire.error()));
    QVERIFY2(seen(flows,
                  {QStringLiteral("udp"), m_lab.value(QStringLiteral("KORVANE_LAB_LOCAL_DNS_ADDR")),
                   QStringLiteral("53")}),
             qPrintable("lookups did not go to the system resolver: " + flowsText(flows)));
}

void TestLabLeaks::killedOrTerminatedProgramLeavesTheSystemAsBefore_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("signal");
    QTest::newRow("OpenVPN UDP, SIGKILL, next start") << int(ProtocolType::OpenVpnUdp) << SIGKILL;
    QTest::newRow("IKEv2, SIGKILL, next start") << int(ProtocolType::IKEv2) << SIGKILL;
    QTest::newRow("OpenVPN UDP, SIGTERM") << int(ProtocolType::OpenVpnUdp) << SIGTERM;
    QTest::newRow("IKEv2, SIGTERM") << int(ProtocolType::IKEv2) << SIGTERM;
}

void TestLabLeaks::killedOrTerminatedProgramLeavesTheSystemAsBefore()
{
    QFETCH(int, protocol);
    QFETCH(int, signal);
    QTemporaryDir instances; // the single-instance marker of this run only
    QVERIFY(instances.isValid());
    qputenv("TMPDIR", QFile::encodeName(instances.path()));
    const SystemState before = SystemState::now();
    QVERIFY(saveSignIn(true, QFlags<ProtocolType>(protocol)));

    ProgramRun first;
    QVERIFY(first.start());
    QVERIFY2(first.log.waitFor(CONNECTED, CONNECT_LIMIT_MS),
             first.log.records().join('\n').constData());
    QVERIFY2(readFile(QStringLiteral("/etc/resolv.conf"))
                 .contains(m_lab.value(QStringLiteral("KORVANE_LAB_TUNNEL_DNS_ADDR"))),
             "the tunnel's resolver is not in use");

    ::kill(pid_t(first.process.processId()), signal);
    if (signal == SIGTERM) {
        QVERIFY(first.waitForCleanExit());
        QTRY_COMPARE_WITH_TIMEOUT(SystemState::now().text(), before.text(), 5000);
        return;
    }
    QVERIFY(first.process.waitForFinished(5000));

    // The next start puts back what the killed run left, before anything connects.
    korvane::Settings().setAutoConnection(false);
    ProgramRun second;
    QVERIFY(second.start());
    QVERIFY2(second.log.waitFor(RESOLVERS_PUT_BACK, PROGRAM_START_LIMIT_MS),
             second.log.records().join('\n').constData());
    QTRY_COMPARE_WITH_TIMEOUT(SystemState::now().text(), before.text(), 5000);
    QVERIFY(second.terminate());
    QCOMPARE(SystemState::now().text(), before.text());
}

QTEST_GUILESS_MAIN(TestLabLeaks)
#include "test_lab_leaks.moc"
