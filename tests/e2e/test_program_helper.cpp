// The whole program as a desktop user runs it: unprivileged, in the lab's client namespace,
// with korvane-helper as root on a private system bus and the real polkitd deciding (the
// launcher builds both, tools/sysbus and tools/lab). Every privileged act goes through the
// helper; the test checks what is on the wire and in the namespace, not what the log says.

#include "os/firewall.h"
#include "server_api.h"
#include "support/helper_session.h"
#include "support/lab_fixture.h"
#include "support/lab_rig.h"
#include "support/lab_wire.h"
#include "support/network_state.h"
#include "support/process_facts.h"
#include "support/program_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>
#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::test;

namespace {

const QString CONNECTED = QStringLiteral("Connected to");
const QString RESUMED = QStringLiteral("Signed in again with the saved token");
const QString WITHDRAWN = QStringLiteral("Korvane runs without administrator rights");
const QString AUTO_CONNECT_FAILED = QStringLiteral("Automatic connection failed");
const QString HELPER_LEFT = QStringLiteral("The helper left the bus while connected");
const QString CUT = QStringLiteral("Internet stopped by killswitch");
const QString CUT_LIFTED = QStringLiteral("A network cut left by an earlier run was lifted");
/// A connect after the helper was replaced takes its usual time.
const int NEXT_CONNECT_BOUND_MS = 2000;
/// Where the status page's Connect button sits in the window.
const QPoint CONNECT_BUTTON(180, 470);
const int CONNECT_LIMIT_MS = 90000;
/// The tunnel of an interface that vanished is gone within this bound.
const int DEPARTURE_BOUND_MS = 2000;
/// How long a quit may take, and what the test allows on top for starting and reaping.
const int QUIT_BOUND_MS = 10000;
const int QUIT_SLACK_MS = 3000;
/// CPU a quit may use. Waits that spin to their limits use a core for the whole quit bound; a
/// sound quit in a sanitizer build on a loaded machine has been seen to use about 2 s, so half the
/// bound tells the two apart.
const int QUIT_CPU_LIMIT_MS = QUIT_BOUND_MS / 2;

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

/// Whether the firewall's table is in force for one of `states` ("korvane state N").
bool firewallIn(std::initializer_list<korvane::os::TunnelState> states)
{
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"),
                                      QStringLiteral("inet"), QStringLiteral("korvane")});
    if (!nft.waitForFinished(10000) || nft.exitStatus() != QProcess::NormalExit ||
        nft.exitCode() != 0)
        return false;
    const QByteArray rules = nft.readAllStandardOutput();
    for (const korvane::os::TunnelState state : states) {
        if (rules.contains("korvane state " + QByteArray::number(int(state))))
            return true;
    }
    return false;
}

bool killSwitchTableExists()
{
    return firewallIn({korvane::os::TunnelState::Cut});
}

/// How many records of the program's log hold `text`.
int countOf(ProgramRun& program, const QString& text)
{
    int count = 0;
    for (const QByteArray& record : program.log.records())
        count += QString::fromUtf8(record).contains(text);
    return count;
}

/// One xdotool command on the program's display; true when it ended with 0.
bool xdotool(const XvfbDisplay& display, const QStringList& arguments, QByteArray* output = nullptr)
{
    int code = -1;
    const QByteArray out = runBounded(QStringLiteral("xdotool"), arguments, display.environment(),
                                      PROGRAM_START_LIMIT_MS, &code);
    if (output)
        *output = out;
    return code == 0;
}

/// The public-IP answer as this namespace sees it now.
IpGettingResult publicIp(const QString& token)
{
    ServerApi api;
    api.setTimeout(5000);
    api.setToken(token);
    return api.receiveIp();
}

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

/// Writes over the file where it is, as a program must where the file is a mount point.
bool writeInPlace(const QString& path, const QString& text)
{
    QFile file(path);
    const QByteArray bytes = text.toUtf8();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

/// Whether both paths name one file.
bool sameFile(const QString& a, const QString& b)
{
    struct stat sa = {};
    struct stat sb = {};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

QString flowsText(const QList<WireFlow>& flows)
{
    QStringList lines;
    for (const WireFlow& flow : flows)
        lines << flow.text();
    return lines.join(QStringLiteral("; "));
}

/// The OpenVPN client the helper runs for the program; 0 when none.
qint64 openVpnOf(qint64 helper)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(helper);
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
bool nextLookupUnprotected(int times)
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

} // namespace

class TestProgramHelper : public QObject
{
    Q_OBJECT

    std::unique_ptr<HelperSession> session;
    LabEnv lab;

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

    /// The saved sign-in with these choices, in a fresh home of the allowed user.
    bool prepareAllowed(QFlags<ProtocolType> protocols, bool killSwitch = false)
    {
        return session->saveSignIn(true, protocols, killSwitch) &&
               session->prepareUser(HelperSession::allowedUid());
    }

    bool startAllowed(ProgramRun& program)
    {
        return session->startAs(program, HelperSession::allowedUid());
    }

    /// Nothing of the tunnel is left (the OpenVPN client, when given, has ended), and the
    /// network answers unprotected.
    void verifyNothingLeft(int withinMs, qint64 client = 0)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(client), withinMs);
        QTRY_VERIFY_WITH_TIMEOUT(!hasTunnel(), withinMs);
        QVERIFY(!killSwitchTableExists());
        const IpGettingResult after = publicIp(session->token());
        QCOMPARE(after.code, 0);
        QVERIFY(!after.isProtected);
    }

    /// Three lookups of fresh names made now: each is answered by the tunnel's resolver, and the
    /// local network's resolver hears none of them.
    void lookUpThroughTheTunnel(const QString& prefix)
    {
        const QString tunnelLog = lab.value("KORVANE_LAB_TUNNEL_DNS_LOG");
        const QString localLog = lab.value("KORVANE_LAB_LOCAL_DNS_LOG");
        for (int i = 0; i < 3; ++i) {
            const QString name =
                QStringLiteral("%1-%2-%3.lab.test").arg(prefix).arg(::getpid()).arg(i);
            QCOMPARE(lab_probe::lookUp(name), lab.value("KORVANE_LAB_TUNNEL_DNS_ANSWER"));
            QVERIFY2(readAll(tunnelLog).contains(QLatin1Char(' ') + name + QLatin1Char(' ')),
                     qPrintable(name + " did not reach the tunnel's resolver"));
            QVERIFY2(!readAll(localLog).contains(QLatin1Char(' ') + name + QLatin1Char(' ')),
                     qPrintable(name + " reached the local resolver"));
        }
    }

private slots:
    void initTestCase()
    {
        KORVANE_REQUIRE_HELPER_LAB();
        // The helper cuts and routes for real: only ever inside the lab's client namespace.
        assertNotHostNetns();
        lab = LabEnv::current();
        QVERIFY(!lab.isEmpty());
        session = std::make_unique<HelperSession>();
        QVERIFY(session->isValid());
    }

    void init() { QVERIFY(session->startHelper()); }

    void cleanup() { session->stopHelper(); }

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
        QVERIFY(prepareAllowed(ProtocolType(protocol)));
        ProgramRun program;
        QVERIFY(startAllowed(program));
        QVERIFY(program.log.waitFor(RESUMED, PROGRAM_START_LIMIT_MS));
        QVERIFY(connects(program));
        QVERIFY(!program.log.waitFor(WITHDRAWN, 0));
        const IpGettingResult connected = publicIp(session->token());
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
        const NetworkState before = NetworkState::now();
        QVERIFY(lab_probe::pingsV6Host(lab)); // the host outside the tunnel answers before
        QVERIFY(prepareAllowed(ProtocolType(protocol)));
        ProgramRun program;
        QVERIFY(startAllowed(program));
        QVERIFY(connects(program));
        QTRY_VERIFY_WITH_TIMEOUT(publicIp(session->token()).isProtected, CONNECT_LIMIT_MS);

        LabWire wire(lab);
        QList<WireFlow> flows;
        QVERIFY2(wire.reset(), qPrintable(wire.error()));
        lookUpThroughTheTunnel(QStringLiteral("helper-") + word);
        if (QTest::currentTestFailed())
            return;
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
        QTRY_COMPARE_WITH_TIMEOUT(NetworkState::now().text(), before.text(), DEPARTURE_BOUND_MS);
        QVERIFY(lab_probe::pingsV6Host(lab));
    }

    /// While connected over OpenVPN UDP a DHCP client rewrites the resolver file, pointing at
    /// the local network's resolver: the helper puts the tunnel's back, after which lookups
    /// reach only the tunnel's resolver, counted on the wire; after the quit the file is the
    /// rewritten one. Where the helper cannot see the rewrite (a file renamed into place beside
    /// its sandbox's view), the rules still keep lookups off the local network: the local
    /// resolver asked directly gets nothing while connected, and answers again after.
    void rewrittenResolversGoBackToTheTunnels()
    {
        const QString resolvConf = QStringLiteral("/etc/resolv.conf");
        // Only ever the lab's own file, which the client namespace has over the machine's.
        QVERIFY(sameFile(resolvConf, lab.value("KORVANE_LAB_RESOLV_CONF")));
        const QString before = readAll(resolvConf);
        QVERIFY(!before.isEmpty());
        const auto putBack = qScopeGuard([&] { writeInPlace(resolvConf, before); });
        QVERIFY(lab_probe::resolverAnswers(lab.value("KORVANE_LAB_LOCAL_DNS_ADDR")));
        QVERIFY(prepareAllowed(ProtocolType::OpenVpnUdp));
        ProgramRun program;
        QVERIFY(startAllowed(program));
        QVERIFY(connects(program));
        QTRY_VERIFY_WITH_TIMEOUT(publicIp(session->token()).isProtected, CONNECT_LIMIT_MS);
        const QString tunnelDns = lab.value("KORVANE_LAB_TUNNEL_DNS_ADDR");
        const QString localDns = lab.value("KORVANE_LAB_LOCAL_DNS_ADDR");
        const QString ours = readAll(resolvConf);
        QVERIFY2(ours.contains(QStringLiteral("nameserver ") + tunnelDns), qPrintable(ours));

        // Written in place, as a DHCP client must where the file is a mount point.
        const QString dhcp = QStringLiteral("# from DHCP\nnameserver %1\n").arg(localDns);
        QVERIFY(writeInPlace(resolvConf, dhcp));
        QTRY_COMPARE_WITH_TIMEOUT(readAll(resolvConf), ours, 30000);

        LabWire wire(lab);
        QList<WireFlow> flows;
        QVERIFY2(wire.reset(), qPrintable(wire.error()));
        lookUpThroughTheTunnel(QStringLiteral("rewrite"));
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!lab_probe::resolverAnswers(localDns));
        QVERIFY2(wire.read(flows), qPrintable(wire.error()));
        const QStringList leaked = disallowed(flows, leak_policy::connected(lab, "udp"));
        QVERIFY2(leaked.isEmpty(), qPrintable("left outside the tunnel: " + leaked.join("; ") +
                                              "; all: " + flowsText(flows)));
        QVERIFY2(!seen(flows, {QString(), localDns, QStringLiteral("53")}),
                 qPrintable("a lookup reached the local resolver: " + flowsText(flows)));

        QVERIFY(program.terminate());
        verifyNothingLeft(DEPARTURE_BOUND_MS);
        QCOMPARE(readAll(resolvConf), dhcp);
        QVERIFY(lab_probe::resolverAnswers(localDns));
    }

    void deniedUserIsWarnedAndNothingChanges()
    {
        QVERIFY(session->saveSignIn(true, ProtocolType::OpenVpnUdp));
        QVERIFY(session->prepareUser(HelperSession::deniedUid()));
        // On a display the user may reach: the warning and the failed connection's box wait
        // for the user, who reads each and presses Enter.
        XvfbDisplay display;
        QVERIFY2(display.start(), qPrintable(display.lastError()));
        QVERIFY(HelperSession::giveTo(QFileInfo(display.authorityFile()).path(),
                                      HelperSession::deniedUid()));
        ProgramRun program(&display);
        QVERIFY(session->startAs(program, HelperSession::deniedUid()));
        QVERIFY(program.log.waitFor(WITHDRAWN, PROGRAM_START_LIMIT_MS));
        // Each box that shows is answered until the connect is over (a box's window may be
        // replaced while it comes up, which costs an attempt).
        const bool failed = QTest::qWaitFor(
            [&] {
                return program.log.waitFor(AUTO_CONNECT_FAILED, 0) ||
                       (program.answerBox(QStringLiteral("KORVANE")) &&
                        program.log.waitFor(AUTO_CONNECT_FAILED, 0));
            },
            CONNECT_LIMIT_MS);
        QVERIFY(failed || logs(program, AUTO_CONNECT_FAILED, 0));
        QVERIFY(!program.log.waitFor(CONNECTED, 0));
        QVERIFY(!hasTunnel());
        QVERIFY(!killSwitchTableExists());
        QVERIFY(program.terminate());
        verifyNothingLeft(0);
    }

    void killedInterfaceTakesItsTunnelWithIt()
    {
        QVERIFY(prepareAllowed(ProtocolType::OpenVpnUdp));
        ProgramRun program;
        QVERIFY(startAllowed(program));
        QVERIFY(connects(program));
        QVERIFY(hasTunnel());
        const qint64 client = openVpnOf(session->helperPid());
        QVERIFY(processRuns(client));
        ::kill(pid_t(program.process.processId()), SIGKILL);
        QVERIFY(program.process.waitForFinished(5000));
        // The client follows the interface within the bound, taking its tunnel with it.
        verifyNothingLeft(DEPARTURE_BOUND_MS, client);
    }

    void killedHelperShowsDisconnected()
    {
        const NetworkState before = NetworkState::now();
        QVERIFY(prepareAllowed(ProtocolType::OpenVpnUdp));
        ProgramRun program;
        QVERIFY(startAllowed(program));
        QVERIFY(connects(program));
        // Once the connect has ended: the tunnel carries.
        QTRY_VERIFY_WITH_TIMEOUT(publicIp(session->token()).isProtected, CONNECT_LIMIT_MS);
        QVERIFY(session->killHelper());
        QVERIFY(logs(program, HELPER_LEFT, DEPARTURE_BOUND_MS + 3000));
        QCOMPARE(program.process.state(), QProcess::Running);
        // The next helper start clears what the killed one left: the tunnel, its resolvers and
        // its rules.
        QVERIFY(session->startHelper());
        verifyNothingLeft(DEPARTURE_BOUND_MS);
        QTRY_COMPARE_WITH_TIMEOUT(NetworkState::now().text(), before.text(), DEPARTURE_BOUND_MS);
        QVERIFY(program.terminate());
    }

    void killedHelperIsReplacedAtOnce_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("box");
        QTest::newRow("connecting") << QStringLiteral("connecting") << QStringLiteral("KORVANE");
        QTest::newRow("connected") << QStringLiteral("connected") << QString();
        QTest::newRow("cut") << QStringLiteral("cut") << QStringLiteral("Attention");
    }

    /// The helper SIGKILLed in each state of a connection with the kill switch on: the program
    /// calls it again at once, and the helper the bus starts clears what the killed one left.
    /// Counted on the wire, lookups reach the local resolver again within 2 s; a cut holds
    /// until the user acts (nothing leaves), with the resolver file as it was. The user's next
    /// Connect takes its usual time.
    void killedHelperIsReplacedAtOnce()
    {
        QFETCH(QString, state);
        QFETCH(QString, box);
        const QString resolvConf = QStringLiteral("/etc/resolv.conf");
        QVERIFY(sameFile(resolvConf, lab.value("KORVANE_LAB_RESOLV_CONF")));
        const QString original = readAll(resolvConf);
        const QString localDns = lab.value("KORVANE_LAB_LOCAL_DNS_ADDR");
        QVERIFY(session->enableActivation());
        QVERIFY(prepareAllowed(ProtocolType::OpenVpnUdp, true));
        XvfbDisplay display;
        QVERIFY2(display.start(), qPrintable(display.lastError()));
        QVERIFY(HelperSession::giveTo(QFileInfo(display.authorityFile()).path(),
                                      HelperSession::allowedUid()));
        ProgramRun program(&display);
        QVERIFY(startAllowed(program));
        if (state == QLatin1String("connecting")) {
            // The server's packets vanish: the client waits for its handshake.
            QVERIFY(labCommand(lab, QStringLiteral("break"), {QStringLiteral("--drop")}));
            const auto restore =
                qScopeGuard([this] { labCommand(lab, QStringLiteral("restore")); });
            QTRY_VERIFY_WITH_TIMEOUT(processRuns(openVpnOf(session->helperPid())),
                                     PROGRAM_START_LIMIT_MS);
            QVERIFY(session->killHelper());
        } else {
            QVERIFY(connects(program));
            QTRY_VERIFY_WITH_TIMEOUT(publicIp(session->token()).isProtected, CONNECT_LIMIT_MS);
            if (state == QLatin1String("cut")) {
                QVERIFY(nextLookupUnprotected(2));
                QVERIFY(logs(program, CUT, CONNECT_LIMIT_MS));
            }
            QVERIFY(readAll(resolvConf) != original || state == QLatin1String("cut"));
            QVERIFY(session->killHelper());
        }
        // The tunnel's resolvers and rules are gone within the bound.
        QElapsedTimer since;
        since.start();
        QTRY_VERIFY_WITH_TIMEOUT(readAll(resolvConf) == original &&
                                     !firewallIn({korvane::os::TunnelState::Connecting,
                                                  korvane::os::TunnelState::Connected,
                                                  korvane::os::TunnelState::Reestablishing}) &&
                                     !hasTunnel(),
                                 DEPARTURE_BOUND_MS);
        const qint64 replacedMs = since.elapsed();

        LabWire wire(lab);
        QList<WireFlow> flows;
        QVERIFY2(wire.reset(), qPrintable(wire.error()));
        const QString name = QStringLiteral("after-kill-%1-%2.lab.test").arg(state).arg(::getpid());
        const QString answer = lab_probe::lookUp(name);
        QVERIFY2(wire.read(flows), qPrintable(wire.error()));
        const bool reachedLocal = readAll(lab.value("KORVANE_LAB_LOCAL_DNS_LOG"))
                                      .contains(QLatin1Char(' ') + name + QLatin1Char(' '));
        if (state == QLatin1String("cut")) {
            // The cut stays until the user acts: nothing leaves.
            QVERIFY(killSwitchTableExists());
            QVERIFY(answer.isEmpty() && !reachedLocal);
            const QStringList leaked = disallowed(flows, leak_policy::housekeeping(lab));
            QVERIFY2(leaked.isEmpty(), qPrintable("left during the cut: " + leaked.join("; ")));
        } else {
            QCOMPARE(answer, lab.value("KORVANE_LAB_LOCAL_DNS_ANSWER"));
            QVERIFY(reachedLocal);
            QVERIFY2(seen(flows, {QStringLiteral("udp"), localDns, QStringLiteral("53")}),
                     qPrintable("no lookup on the wire: " + flowsText(flows)));
        }

        // The user reads the box the episode showed, then presses Connect.
        if (!box.isEmpty())
            QVERIFY(program.answerBox(box));
        QByteArray found;
        QVERIFY(xdotool(display,
                        {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                         QStringLiteral("--name"), QStringLiteral("^KORVANE \\(")},
                        &found));
        const QString window = QString::fromLatin1(found).split('\n').value(0).trimmed();
        QVERIFY2(!window.isEmpty(), "the window is not on the display");
        const int connectedBefore = countOf(program, CONNECTED);
        QElapsedTimer connecting;
        connecting.start();
        QVERIFY(xdotool(display,
                        {QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                         QString::number(CONNECT_BUTTON.x()), QString::number(CONNECT_BUTTON.y()),
                         QStringLiteral("click"), QStringLiteral("1")}));
        QTRY_VERIFY_WITH_TIMEOUT(countOf(program, CONNECTED) > connectedBefore, CONNECT_LIMIT_MS);
        const qint64 connectMs = connecting.elapsed();
        qInfo("helper replaced after %lld ms, next connect took %lld ms", replacedMs, connectMs);
        QVERIFY2(connectMs < NEXT_CONNECT_BOUND_MS, qPrintable(QString::number(connectMs)));
        QVERIFY(publicIp(session->token()).isProtected);
        const qint64 client = openVpnOf(session->helperPid());
        QVERIFY(program.terminate());
        verifyNothingLeft(DEPARTURE_BOUND_MS, client);
        QCOMPARE(readAll(resolvConf), original);
    }

    void killedOrTerminatedProgramLeavesTheSystemAsBefore_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("helperKilledToo");
        QTest::newRow("OpenVPN UDP, SIGKILL") << int(ProtocolType::OpenVpnUdp) << SIGKILL << false;
        QTest::newRow("IKEv2, SIGKILL") << int(ProtocolType::IKEv2) << SIGKILL << false;
        QTest::newRow("OpenVPN UDP, SIGTERM") << int(ProtocolType::OpenVpnUdp) << SIGTERM << false;
        QTest::newRow("IKEv2, SIGTERM") << int(ProtocolType::IKEv2) << SIGTERM << false;
        QTest::newRow("IKEv2, SIGKILL to both, next helper start")
            << int(ProtocolType::IKEv2) << SIGKILL << true;
    }

    /// The program signalled while connected: the resolver file, the routes, the routing rules
    /// and nftables are as before once the helper has seen it go (or, when the helper was killed
    /// with it, once the next helper has started).
    void killedOrTerminatedProgramLeavesTheSystemAsBefore()
    {
        QFETCH(int, protocol);
        QFETCH(int, signal);
        QFETCH(bool, helperKilledToo);
        const NetworkState before = NetworkState::now();
        QVERIFY(prepareAllowed(ProtocolType(protocol)));
        ProgramRun program;
        QVERIFY(startAllowed(program));
        QVERIFY(connects(program));
        QVERIFY2(readAll(QStringLiteral("/etc/resolv.conf"))
                     .contains(lab.value("KORVANE_LAB_TUNNEL_DNS_ADDR")),
                 "the tunnel's resolver is not in use");

        // The helper first, so that what it laid is certainly left for the next one to clear.
        if (helperKilledToo)
            QVERIFY(session->killHelper());
        ::kill(pid_t(program.process.processId()), signal);
        if (signal == SIGTERM)
            QVERIFY(program.waitForCleanExit());
        else
            QVERIFY(program.process.waitForFinished(5000));
        if (helperKilledToo)
            QVERIFY(session->startHelper());
        QTRY_COMPARE_WITH_TIMEOUT(NetworkState::now().text(), before.text(), DEPARTURE_BOUND_MS);
    }

    void secondInstanceKeepsTheFirstOnesTunnel()
    {
        QVERIFY(prepareAllowed(ProtocolType::OpenVpnUdp));
        ProgramRun first;
        QVERIFY(startAllowed(first));
        QVERIFY(connects(first));
        QVERIFY(publicIp(session->token()).isProtected);

        ProgramRun second;
        QVERIFY(startAllowed(second));
        QVERIFY(second.endAlreadyRunningStart());
        QVERIFY(!second.log.waitFor(QStringLiteral("Korvane is started"), 0));

        QCOMPARE(first.process.state(), QProcess::Running);
        QVERIFY(hasTunnel());
        const IpGettingResult during = publicIp(session->token());
        QCOMPARE(during.code, 0);
        QVERIFY(during.isProtected);

        // A clean quit takes the tunnel down with the program.
        QVERIFY(first.terminate());
        verifyNothingLeft(0);
    }

    void cutOfAKilledProgramIsLiftedAtTheNextStart()
    {
        QVERIFY(prepareAllowed(ProtocolType::OpenVpnUdp, true));
        ProgramRun first;
        QVERIFY(startAllowed(first));
        QVERIFY(connects(first));
        // The keeper's next check reads a leak: the kill switch cuts the network. The status
        // page's own lookup may take the first leaky answer; one left over goes to the next
        // start's resumed sign-in, which only needs an answer.
        QVERIFY(nextLookupUnprotected(2));
        QVERIFY(logs(first, CUT, CONNECT_LIMIT_MS));
        QVERIFY(killSwitchTableExists());
        ::kill(pid_t(first.process.processId()), SIGKILL);
        QVERIFY(first.process.waitForFinished(5000));
        // The cut stays when the interface vanishes: the next start decides.
        QVERIFY(killSwitchTableExists());

        ProgramRun second;
        QVERIFY(startAllowed(second));
        QVERIFY(logs(second, RESUMED, PROGRAM_START_LIMIT_MS));
        QVERIFY(second.log.waitFor(CUT_LIFTED, 0));
        QVERIFY(connects(second));
        QVERIFY(publicIp(session->token()).isProtected);
        const qint64 client = openVpnOf(session->helperPid());
        QVERIFY(second.terminate());
        verifyNothingLeft(DEPARTURE_BOUND_MS, client);
    }

    void quitDuringAHopelessConnectIsQuickAndIdle()
    {
        QVERIFY(prepareAllowed(ProtocolType::OpenVpnUdp));
        // Its packets vanish: the client waits for an answer that never comes.
        QVERIFY(labCommand(lab, QStringLiteral("break"), {QStringLiteral("--drop")}));
        const auto restore = qScopeGuard([this] { labCommand(lab, QStringLiteral("restore")); });

        const qint64 childrenBefore = endedChildrenCpuMs();
        ProgramRun program;
        QVERIFY(startAllowed(program));
        // The client runs and cannot reach its server: the connect would take its full limits.
        QTRY_VERIFY_WITH_TIMEOUT(processRuns(openVpnOf(session->helperPid())),
                                 PROGRAM_START_LIMIT_MS);
        const qint64 client = openVpnOf(session->helperPid());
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
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(client), DEPARTURE_BOUND_MS);
        QVERIFY(!hasTunnel());
    }

    void quitIsNeverABreak_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("duringACheck");
        QTest::newRow("SIGTERM during a check") << int(SIGTERM) << true;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
    }

    void quitIsNeverABreak()
    {
        QFETCH(int, signal);
        QFETCH(bool, duringACheck);
        QVERIFY(prepareAllowed(ProtocolType::OpenVpnUdp, true));
        ProgramRun program;
        QVERIFY(startAllowed(program));
        QVERIFY(connects(program));
        const qint64 client = openVpnOf(session->helperPid());
        QVERIFY(processRuns(client));
        if (duringACheck) {
            // The keeper checks every 1.5 s: within 2.5 s its next check is waiting for this
            // reply.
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
        verifyNothingLeft(DEPARTURE_BOUND_MS, client);
    }
};

QTEST_GUILESS_MAIN(TestProgramHelper)
#include "test_program_helper.moc"
