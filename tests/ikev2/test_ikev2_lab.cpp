/*
 * Drives CharonIkeDialer against a real charon through its VICI socket inside the lab's client
 * network namespace. A successful dial must carry traffic to an address reachable only through the
 * tunnel, and a hang-up plus a delete must leave no SA, no secret, no connection and no alias on
 * the tunnel device. A connection loaded straight over VICI by another program must survive our
 * dial and clean-up unchanged. Failing dials must report the expected DialUpError within a time
 * bound and leave nothing behind. Everything depends on environment variables set by the lab's
 * start script; without them the run is skipped, or failed when KORVANE_REQUIRE_E2E is "1".
 */
#include "os/linux/charon_ike_dialer.h"
#include "os/linux/vici_client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace korvane::os;

// Registered so that DialUpError can be a QTest column.
Q_DECLARE_METATYPE(korvane::os::DialUpError)

namespace {

const QString entry = QStringLiteral("KORVANE IKEv2");
// Bytes, because VICI names and keys are bytes.
const QByteArray foreign = "kv-foreign";
// The device a successful dial must report, and the one whose alias names the entry.
const QString tunnelDevice = QStringLiteral("ipsec0");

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
    // One echo request with a 2 s wait; exit code 0 means a reply came back.
    return run(QStringLiteral("ping"), {"-c", "1", "-W", "2", address}) == 0;
}

QByteArray aliasOf(const QString& device)
{
    QFile f(QStringLiteral("/sys/class/net/%1/ifalias").arg(device));
    // When the file cannot be opened, the result is a marker that is neither empty nor the entry
    // name. A missing device therefore fails the isEmpty check after hang-up but passes the
    // inequality in verifyNothingLeft.
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("<unreadable>");
}

} // namespace

/// IKEv2 through the real charon of the lab's client namespace to the lab's responder.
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

private:
    CharonDialerSettings settings(int dialTimeoutMs = 15000) const;
    /// IKE SAs of the connection `name`, as uniqueid -> state.
    QMap<QByteArray, QByteArray> sasOf(const QByteArray& name);
    QList<QByteArray> sharedIds();
    QList<QByteArray> connections();
    void verifyNothingLeft();
    void loadForeignConnection();

    QString m_socket;
};

CharonDialerSettings TestIkev2Lab::settings(int dialTimeoutMs) const
{
    CharonDialerSettings s;
    s.socketPath = m_socket;
    s.dialTimeoutMs = dialTimeoutMs;
    // Also part of the time bound in failedDialLeavesNothing.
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
    // The link target names the namespace this process runs in; it is compared with the name of
    // the starting namespace below.
    const QString here = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
    QVERIFY(!env("KORVANE_HOST_NETNS").isEmpty());
    QVERIFY2(QFileInfo(own).isSymLink(), "cannot read this process's network namespace");
    QVERIFY2(!here.endsWith(env("KORVANE_HOST_NETNS")),
             "refusing to run in the starting network namespace");
    // Set only here, once the lab has been found.
    m_socket = env("IKEV2_LAB_CLIENT_SOCKET");
}

void TestIkev2Lab::cleanup()
{
    // Runs after every test, passed or failed, and ignores results, so that one failure leaves
    // nothing for the next test.
    CharonIkeDialer(settings()).deleteEntry(entry);
    // The other program's connection, should a test have loaded it.
    ViciClient client(m_socket);
    // The foreign SAs are ended by uniqueid with force before the secret and the connection are
    // unloaded.
    for (const QByteArray& id : sasOf(foreign).keys())
        client.streamedCall(
            "terminate", ViciSection().add("ike-id", id).add("force", "yes").add("timeout", "2000"),
            "control-log", {}, QDeadlineTimer(5000));
    client.call("unload-shared", ViciSection().add("id", foreign), QDeadlineTimer(5000));
    client.call("unload-conn", ViciSection().add("name", foreign), QDeadlineTimer(5000));
}

QMap<QByteArray, QByteArray> TestIkev2Lab::sasOf(const QByteArray& name)
{
    QMap<QByteArray, QByteArray> sas;
    ViciClient client(m_socket);
    // Filtered by IKE name. Each streamed list-sa event holds a section keyed by that name,
    // carrying uniqueid and state.
    const ViciReply r = client.streamedCall(
        "list-sas", ViciSection().add("ike", name), "list-sa",
        [&](const ViciSection& e) {
            if (const ViciSection* sa = e.section(name))
                sas.insert(sa->value("uniqueid"), sa->value("state"));
        },
        QDeadlineTimer(5000));
    // On failure a warning is logged and whatever was gathered is returned.
    if (!r.ok())
        qWarning("list-sas failed: %s", qPrintable(r.error));
    return sas;
}

QList<QByteArray> TestIkev2Lab::sharedIds()
{
    ViciClient client(m_socket);
    return client.call("get-shared", {}, QDeadlineTimer(5000)).message.list("keys");
}

QList<QByteArray> TestIkev2Lab::connections()
{
    ViciClient client(m_socket);
    return client.call("get-conns", {}, QDeadlineTimer(5000)).message.list("conns");
}

void TestIkev2Lab::verifyNothingLeft()
{
    // Five places where the entry could linger: SAs, shared secrets, loaded connections, the
    // device alias and the dialer's own view.
    QVERIFY(sasOf(entry.toUtf8()).isEmpty());
    QVERIFY(!sharedIds().contains(entry.toUtf8()));
    QVERIFY(!connections().contains(entry.toUtf8()));
    QVERIFY(aliasOf(tunnelDevice) != entry.toUtf8());
    QVERIFY(!CharonIkeDialer(settings()).isConnected(entry));
}

void TestIkev2Lab::dialCarriesTrafficAndHangUpLeavesNothing()
{
    const QString inner = env("IKEV2_LAB_INNER_ADDR");
    // Checked before dialing, so that reaching the address afterwards proves the tunnel carries
    // the traffic.
    QVERIFY2(!reaches(inner),
             "the responder's inner address must be reachable only through the tunnel");

    CharonIkeDialer dialer(settings());
    DialUpResult r = dialer.writeEntry(entry, DialUpKind::IKEv2, env("IKEV2_LAB_SERVER_ADDR"),
                                       env("IKEV2_LAB_USER"));
    QVERIFY2(r.ok(), qPrintable(r.message));
    r = dialer.dial(entry, env("IKEV2_LAB_USER"), env("IKEV2_LAB_PASSWORD"));
    QVERIFY2(r.ok(), qPrintable(r.message));
    QVERIFY2(r.device == tunnelDevice, qPrintable(r.message));
    QCOMPARE(aliasOf(tunnelDevice), entry.toUtf8());
    QVERIFY(dialer.isConnected(entry));
    // The secret is loaded only for the life of the connection; the check after hang-up shows it
    // removed.
    QVERIFY(sharedIds().contains(entry.toUtf8()));
    QVERIFY(reaches(inner));

    r = dialer.hangUp(entry);
    QVERIFY2(r.ok(), qPrintable(r.message));
    QVERIFY(sasOf(entry.toUtf8()).isEmpty());
    QVERIFY(!sharedIds().contains(entry.toUtf8()));
    QVERIFY(aliasOf(tunnelDevice).isEmpty());
    QVERIFY(!dialer.isConnected(entry));
    QVERIFY(!reaches(inner));
    // Hanging up keeps the entry, as the phone book keeps it; deleting removes it.
    QVERIFY(connections().contains(entry.toUtf8()));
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
    // An EAP secret owned by the other user's EAP identity.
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

void TestIkev2Lab::foreignConnectionIsLeftAlone()
{
    loadForeignConnection();
    const QMap<QByteArray, QByteArray> before = sasOf(foreign);
    QCOMPARE(before.size(), 1);
    // Kept to compare after our dial: an equal map means the same uniqueid and the same state, so
    // the SA was neither replaced nor dropped.
    QCOMPARE(before.first(), QByteArray("ESTABLISHED"));

    CharonIkeDialer dialer(settings());
    QVERIFY(dialer
                .writeEntry(entry, DialUpKind::IKEv2, env("IKEV2_LAB_SERVER_ADDR"),
                            env("IKEV2_LAB_USER"))
                .ok());
    DialUpResult r = dialer.dial(entry, env("IKEV2_LAB_USER"), env("IKEV2_LAB_PASSWORD"));
    QVERIFY2(r.ok(), qPrintable(r.message));
    QVERIFY(dialer.hangUp(entry).ok());
    QVERIFY(dialer.deleteEntry(entry).ok());
    verifyNothingLeft();

    QCOMPARE(sasOf(foreign), before);
    QVERIFY(sharedIds().contains(foreign));
    QVERIFY(connections().contains(foreign));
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
    QTest::newRow("certificate from an unknown authority")
        << env("IKEV2_LAB_ROGUE_CA_ADDR") << password << 15000 << DialUpError::ServerNotTrusted;
    // A short dial bound of 2000 ms keeps the timed-out row quick.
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
    // Prints the code and message on a mismatch, to tell one failure kind from another.
    QVERIFY2(r.error == error, qPrintable(QStringLiteral("%1: %2").arg(r.code()).arg(r.message)));
    QVERIFY(!r.message.isEmpty());
    // The message is shown to users, so it must not carry the password.
    QVERIFY(!r.message.contains(password));
    // The dial's own bound plus the clean-up's few bounded exchanges.
    QVERIFY(clock.elapsed() < dialTimeoutMs + 4 * s.commandTimeoutMs);
    verifyNothingLeft();
}

QTEST_GUILESS_MAIN(TestIkev2Lab)
#include "test_ikev2_lab.moc"
