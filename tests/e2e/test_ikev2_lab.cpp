#include "os/linux/charon_ike_dialer.h"
#include "os/linux/vici_client.h"
#include "support/process_facts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace korvane::os;

Q_DECLARE_METATYPE(korvane::os::DialUpError)

namespace {

const QString entry = QStringLiteral("KORVANE IKEv2");
const QByteArray ours = CharonIkeDialer::connectionName(entry);
const QByteArray foreign = "kv-foreign";

QString env(const char* name)
{
    return qEnvironmentVariable(name);
}

/// Exit code of a short command (ping, ip) run in this namespace.
int run(const QString& program, const QStringList& args, QByteArray* out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool reaches(const QString& address)
{
    return run(QStringLiteral("ping"), {"-c", "1", "-W", "2", address}) == 0;
}

QByteArray aliasOf(const QString& device)
{
    QFile f(QStringLiteral("/sys/class/net/%1/ifalias").arg(device));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("<unreadable>");
}

/// The devices that carry `alias`.
QStringList devicesNamed(const QString& alias)
{
    QStringList devices;
    const QStringList all =
        QDir(QStringLiteral("/sys/class/net")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& device : all) {
        if (aliasOf(device) == alias.toUtf8())
            devices << device;
    }
    return devices;
}

} // namespace

/// IKEv2 through a charon of the dialer's own to the lab's responder, beside a charon of "the
/// user's own" on ports 500 and 4500 in the same namespace, whose connections are never touched.
/// The lab's authority is in (a private copy of) the system's store, nowhere else of ours.
class TestIkev2Lab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void dialCarriesTrafficAndHangUpLeavesNothing();
    void foreignConnectionIsLeftAlone();
    void failedDialLeavesNothing_data();
    void failedDialLeavesNothing();
    void killedOwnerLeavesNoCharonNorTunnel_data();
    void killedOwnerLeavesNoCharonNorTunnel();
    void kernelProbeInstallsNothing();

private:
    CharonDialerSettings settings(int dialTimeoutMs = 15000) const;
    QString ourSocket() const { return m_folder.filePath(QStringLiteral("charon.vici")); }
    /// IKE SAs of the connection `name` on the charon at `socket`, as uniqueid -> state.
    QMap<QByteArray, QByteArray> sasOf(const QByteArray& name, const QString& socket);
    QList<QByteArray> sharedIds(const QString& socket);
    QList<QByteArray> connections(const QString& socket);
    void verifyNothingLeft();
    void loadForeignConnection();

    /// The user's own charon.
    QString m_socket;
    /// Our charon's folder.
    QTemporaryDir m_folder{QStringLiteral("/tmp/kv-charon.XXXXXX")};
};

CharonDialerSettings TestIkev2Lab::settings(int dialTimeoutMs) const
{
    CharonDialerSettings s;
    s.daemonFolder = m_folder.path();
    // The route on record is the lab's: never in the machine's state folder, where a run
    // outside the lab would take it for its own.
    s.stateFolder = m_folder.path() + QStringLiteral("/state");
    s.dialTimeoutMs = dialTimeoutMs;
    s.commandTimeoutMs = 4000;
    return s;
}

void TestIkev2Lab::initTestCase()
{
    const QString unavailable = env("KORVANE_IKEV2_LAB_UNAVAILABLE");
    const bool required = env("KORVANE_REQUIRE_E2E") == QLatin1String("1");
    if (!unavailable.isEmpty() || env("IKEV2_LAB_CLIENT_SOCKET").isEmpty()) {
        const QString why =
            unavailable.isEmpty() ? QStringLiteral("not started by run_in_lab.sh") : unavailable;
        if (required)
            QFAIL(qPrintable(QStringLiteral("IKEv2 lab required but unavailable: ") + why));
        QSKIP(qPrintable(why));
    }
    // Everything below changes links and tunnels: never in the namespace the run started in.
    QFile own(QStringLiteral("/proc/self/ns/net"));
    const QString here = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
    QVERIFY(!env("KORVANE_HOST_NETNS").isEmpty());
    QVERIFY2(QFileInfo(own).isSymLink(), "cannot read this process's network namespace");
    QVERIFY2(!here.endsWith(env("KORVANE_HOST_NETNS")),
             "refusing to run in the starting network namespace");
    QVERIFY(m_folder.isValid());
    m_socket = env("IKEV2_LAB_CLIENT_SOCKET");
}

void TestIkev2Lab::cleanup()
{
    CharonIkeDialer dialer(settings());
    dialer.deleteEntry(entry);
    dialer.shutDown();
    // The other program's connection, should a test have loaded it.
    ViciClient client(m_socket);
    for (const QByteArray& id : sasOf(foreign, m_socket).keys())
        client.streamedCall(
            "terminate", ViciSection().add("ike-id", id).add("force", "yes").add("timeout", "2000"),
            "control-log", {}, QDeadlineTimer(5000));
    client.call("unload-shared", ViciSection().add("id", foreign), QDeadlineTimer(5000));
    client.call("unload-conn", ViciSection().add("name", foreign), QDeadlineTimer(5000));
}

QMap<QByteArray, QByteArray> TestIkev2Lab::sasOf(const QByteArray& name, const QString& socket)
{
    QMap<QByteArray, QByteArray> sas;
    ViciClient client(socket);
    client.streamedCall(
        "list-sas", ViciSection().add("ike", name), "list-sa",
        [&](const ViciSection& e) {
            if (const ViciSection* sa = e.section(name))
                sas.insert(sa->value("uniqueid"), sa->value("state"));
        },
        QDeadlineTimer(5000));
    return sas;
}

QList<QByteArray> TestIkev2Lab::sharedIds(const QString& socket)
{
    ViciClient client(socket);
    return client.call("get-shared", {}, QDeadlineTimer(5000)).message.list("keys");
}

QList<QByteArray> TestIkev2Lab::connections(const QString& socket)
{
    ViciClient client(socket);
    return client.call("get-conns", {}, QDeadlineTimer(5000)).message.list("conns");
}

void TestIkev2Lab::verifyNothingLeft()
{
    // Our charon ends with our last entry, and nothing of ours reached the user's.
    QTRY_VERIFY_WITH_TIMEOUT(!korvane::test::charonRunsIn(m_folder.path()), 5000);
    QVERIFY(devicesNamed(entry).isEmpty());
    for (const QByteArray& name : {entry.toUtf8(), ours}) {
        QVERIFY(sasOf(name, m_socket).isEmpty());
        QVERIFY(!sharedIds(m_socket).contains(name));
        QVERIFY(!connections(m_socket).contains(name));
    }
    QVERIFY(!CharonIkeDialer(settings()).isConnected(entry));
}

void TestIkev2Lab::dialCarriesTrafficAndHangUpLeavesNothing()
{
    const QString inner = env("IKEV2_LAB_INNER_ADDR");
    QVERIFY2(!reaches(inner),
             "the responder's inner address must be reachable only through the tunnel");
    const QList<QByteArray> usersConnections = connections(m_socket);

    CharonIkeDialer dialer(settings());
    DialUpResult r = dialer.writeEntry(entry, DialUpKind::IKEv2, env("IKEV2_LAB_SERVER_ADDR"),
                                       env("IKEV2_LAB_USER"));
    QVERIFY2(r.ok(), qPrintable(r.message));
    QVERIFY(korvane::test::charonRunsIn(m_folder.path()));
    r = dialer.dial(entry, env("IKEV2_LAB_USER"), env("IKEV2_LAB_PASSWORD"));
    QVERIFY2(r.ok(), qPrintable(r.message));
    QVERIFY2(r.device.startsWith(QLatin1String("ipsec")), qPrintable(r.device));
    QCOMPARE(aliasOf(r.device), entry.toUtf8());
    // The server's handed-out resolver, from our own charon whatever the system's has loaded.
    QCOMPARE(r.dnsServers, QList<QHostAddress>{QHostAddress(env("IKEV2_LAB_DNS_ADDR"))});
    QVERIFY(dialer.isConnected(entry));
    QVERIFY(sharedIds(ourSocket()).contains(ours));
    QVERIFY(reaches(inner));
    // Our IKE SA speaks from a port of its own: the user's charon keeps 500 and 4500.
    QByteArray localPort;
    ViciClient(ourSocket())
        .streamedCall(
            "list-sas", ViciSection().add("ike", ours), "list-sa",
            [&](const ViciSection& e) {
                if (const ViciSection* sa = e.section(ours))
                    localPort = sa->value("local-port");
            },
            QDeadlineTimer(5000));
    QVERIFY2(!localPort.isEmpty() && localPort != "500" && localPort != "4500", localPort);
    QCOMPARE(connections(m_socket), usersConnections);

    r = dialer.hangUp(entry);
    QVERIFY2(r.ok(), qPrintable(r.message));
    QVERIFY(sasOf(ours, ourSocket()).isEmpty());
    QVERIFY(!sharedIds(ourSocket()).contains(ours));
    QVERIFY(devicesNamed(entry).isEmpty());
    QVERIFY(!dialer.isConnected(entry));
    QVERIFY(!reaches(inner));
    // Hanging up keeps the entry, as the phone book keeps it; deleting removes it.
    QVERIFY(connections(ourSocket()).contains(ours));
    r = dialer.deleteEntry(entry);
    QVERIFY2(r.ok(), qPrintable(r.message));
    verifyNothingLeft();
    // Nothing to hang up or delete is no failure.
    QVERIFY(dialer.hangUp(entry).ok());
    QVERIFY(dialer.deleteEntry(entry).ok());
}

void TestIkev2Lab::loadForeignConnection()
{
    ViciSection conn;
    ViciSection& c = conn.addSection(foreign);
    c.add("version", "2")
        .addList("remote_addrs", {env("IKEV2_LAB_SERVER_ADDR").toUtf8()})
        .addList("vips", {"0.0.0.0"});
    // An identity of its own, so that the responder does not take our dial's initial contact
    // as a restart of this one.
    c.addSection("local")
        .add("auth", "eap-mschapv2")
        .add("id", "other-program.client.lab")
        .add("eap_id", env("IKEV2_LAB_OTHER_USER").toUtf8());
    c.addSection("remote").add("auth", "pubkey").add("id", env("IKEV2_LAB_SERVER_ADDR").toUtf8());
    c.addSection("children").addSection(foreign).addList("remote_ts", {"0.0.0.0/0"});
    ViciClient client(m_socket);
    QVERIFY(client.call("load-conn", conn, QDeadlineTimer(5000)).succeeded());
    ViciSection secret;
    secret.add("id", foreign).add("type", "EAP").add("data", env("IKEV2_LAB_PASSWORD").toUtf8());
    secret.addList("owners", {env("IKEV2_LAB_OTHER_USER").toUtf8()});
    QVERIFY(client.call("load-shared", secret, QDeadlineTimer(5000)).succeeded());
    QStringList log;
    const ViciReply up = client.streamedCall(
        "initiate", ViciSection().add("child", foreign).add("timeout", "10000"), "control-log",
        [&log](const ViciSection& e) { log.append(QString::fromUtf8(e.value("msg"))); },
        QDeadlineTimer(15000));
    QVERIFY2(up.succeeded(), qPrintable(log.mid(qMax(0, log.size() - 12)).join(QLatin1Char('\n'))));
}

// The user's charon holds an established connection named like our entry: our entry of that
// very name is dialled, hung up and deleted, and the user's stays up and loaded.
void TestIkev2Lab::foreignConnectionIsLeftAlone()
{
    loadForeignConnection();
    const QMap<QByteArray, QByteArray> before = sasOf(foreign, m_socket);
    QCOMPARE(before.size(), 1);
    QCOMPARE(before.first(), QByteArray("ESTABLISHED"));

    const QString named = QString::fromUtf8(foreign);
    CharonIkeDialer dialer(settings());
    QVERIFY(dialer
                .writeEntry(named, DialUpKind::IKEv2, env("IKEV2_LAB_SERVER_ADDR"),
                            env("IKEV2_LAB_USER"))
                .ok());
    DialUpResult r = dialer.dial(named, env("IKEV2_LAB_USER"), env("IKEV2_LAB_PASSWORD"));
    QVERIFY2(r.ok(), qPrintable(r.message));
    QVERIFY(dialer.hangUp(named).ok());
    QVERIFY(dialer.deleteEntry(named).ok());
    QTRY_VERIFY_WITH_TIMEOUT(!korvane::test::charonRunsIn(m_folder.path()), 5000);

    QCOMPARE(sasOf(foreign, m_socket), before);
    QVERIFY(sharedIds(m_socket).contains(foreign));
    QVERIFY(connections(m_socket).contains(foreign));
}

void TestIkev2Lab::failedDialLeavesNothing_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("dialTimeoutMs");
    QTest::addColumn<DialUpError>("error");
    const QString password = env("IKEV2_LAB_PASSWORD");
    QTest::newRow("wrong password") << env("IKEV2_LAB_SERVER_ADDR") << password + "x" << 15000
                                    << DialUpError::AuthenticationFailed;
    QTest::newRow("certificate for another name")
        << env("IKEV2_LAB_OTHER_ID_ADDR") << password << 15000 << DialUpError::ServerNotTrusted;
    // The system's store holds the lab's authority only.
    QTest::newRow("certificate from an authority outside the system's store")
        << env("IKEV2_LAB_ROGUE_CA_ADDR") << password << 15000 << DialUpError::ServerNotTrusted;
    QTest::newRow("no responder") << env("IKEV2_LAB_SILENT_ADDR") << password << 2000
                                  << DialUpError::TimedOut;
}

void TestIkev2Lab::failedDialLeavesNothing()
{
    QFETCH(QString, host);
    QFETCH(QString, password);
    QFETCH(int, dialTimeoutMs);
    QFETCH(DialUpError, error);
    const CharonDialerSettings s = settings(dialTimeoutMs);
    CharonIkeDialer dialer(s);
    QVERIFY(dialer.writeEntry(entry, DialUpKind::IKEv2, host, env("IKEV2_LAB_USER")).ok());
    QElapsedTimer clock;
    clock.start();
    const DialUpResult r = dialer.dial(entry, env("IKEV2_LAB_USER"), password);
    QVERIFY2(r.error == error, qPrintable(QStringLiteral("%1: %2").arg(r.code()).arg(r.message)));
    QVERIFY(!r.message.isEmpty());
    QVERIFY(!r.message.contains(password));
    // The dial's own bound plus the clean-up's few bounded exchanges.
    QVERIFY(clock.elapsed() < dialTimeoutMs + 4 * s.commandTimeoutMs);
    verifyNothingLeft();
}

void TestIkev2Lab::killedOwnerLeavesNoCharonNorTunnel_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("killAt");
    QTest::newRow("while dialling") << env("IKEV2_LAB_SILENT_ADDR") << QByteArray("dialling");
    QTest::newRow("while connected") << env("IKEV2_LAB_SERVER_ADDR") << QByteArray("connected");
}

// The process that owns our charon (the helper) is killed: the charon and its tunnel go with it.
void TestIkev2Lab::killedOwnerLeavesNoCharonNorTunnel()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, killAt);
    QProcess owner;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("KV_DIAL_OWNER_FOLDER"), m_folder.path());
    e.insert(QStringLiteral("KV_DIAL_OWNER_HOST"), host);
    owner.setProcessEnvironment(e);
    owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.start(QCoreApplication::applicationFilePath(), QStringList());
    QVERIFY(owner.waitForStarted());
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    while (!said.contains(killAt) && waited.elapsed() < 30000 &&
           owner.state() == QProcess::Running) {
        owner.waitForReadyRead(100);
        said += owner.readAllStandardOutput();
    }
    QVERIFY2(said.contains(killAt), said.constData());
    if (killAt == "dialling")
        QTest::qWait(500); // charon is sending to a server that never answers
    ::kill(pid_t(owner.processId()), SIGKILL);
    QVERIFY(owner.waitForFinished(5000));
    QTRY_VERIFY_WITH_TIMEOUT(!korvane::test::charonRunsIn(m_folder.path()), 2000);
    QTRY_VERIFY_WITH_TIMEOUT(devicesNamed(entry).isEmpty(), 2000);
    QVERIFY(!reaches(env("IKEV2_LAB_INNER_ADDR")));
    QVERIFY(sasOf(ours, m_socket).isEmpty());
}

// The probe for ESP in the kernel asks with an SA no kernel accepts: nothing stays behind, and a
// second ask answers the same.
void TestIkev2Lab::kernelProbeInstallsNothing()
{
    QByteArray before;
    QCOMPARE(run(QStringLiteral("ip"), {"xfrm", "state"}, &before), 0);
    const bool hasEsp = kernelHasEsp();
    QCOMPARE(kernelHasEsp(), hasEsp);
    QByteArray after;
    QCOMPARE(run(QStringLiteral("ip"), {"xfrm", "state"}, &after), 0);
    QCOMPARE(after, before);
    qInfo("This kernel %s ESP", hasEsp ? "holds" : "does not hold");
}

/// The owner of a dial for the test above: dials, says how far it got, and waits to be killed.
int dialAndWait()
{
    CharonDialerSettings s;
    s.daemonFolder = env("KV_DIAL_OWNER_FOLDER");
    s.stateFolder = s.daemonFolder + QStringLiteral("/state");
    s.dialTimeoutMs = 60000;
    CharonIkeDialer dialer(s);
    if (!dialer
             .writeEntry(entry, DialUpKind::IKEv2, env("KV_DIAL_OWNER_HOST"), env("IKEV2_LAB_USER"))
             .ok())
        return 1;
    QTextStream out(stdout);
    out << "dialling" << Qt::endl;
    if (!dialer.dial(entry, env("IKEV2_LAB_USER"), env("IKEV2_LAB_PASSWORD")).ok())
        return 1;
    out << "connected" << Qt::endl;
    for (;;)
        ::pause();
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!env("KV_DIAL_OWNER_FOLDER").isEmpty())
        return dialAndWait();
    TestIkev2Lab test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_ikev2_lab.moc"
