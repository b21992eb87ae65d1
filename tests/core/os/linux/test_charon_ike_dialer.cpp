/*
 * Drives CharonIkeDialer against FakeViciServer, a local socket run in Respond, Silent or DeadPeer
 * mode. Each test checks what reached the socket through the server's recorded commands, parsed
 * last requests, connection count and peer waits. settingsFor gives each dialer short timeouts.
 * The tests then call writeEntry, dial, hangUp, deleteEntry or isConnected and compare the
 * DialUpResult's error and message. Refused input must leave the command list empty, or holding
 * only load-conn when the refusal comes at dial. Settings read from the environment are checked
 * with both variables saved first and restored afterwards.
 */
#include "fake_vici_server.h"
#include "os/linux/charon_ike_dialer.h"

#include <QtTest>

using namespace korvane::os;

// Registered so DialUpKind and DialUpError can serve as QTest data columns and be fetched with
// QFETCH.
Q_DECLARE_METATYPE(korvane::os::DialUpKind)
Q_DECLARE_METATYPE(korvane::os::DialUpError)

namespace {

// Display name used as the entry by most tests. The requests are expected to carry it behind a
// korvane: prefix, as entryTravelsAsFields checks.
const QString entry = QStringLiteral("KORVANE IKEv2");

// Uses timeouts far below the defaults of 30000 and 5000 ms, so a silent socket costs each
// exchange a few hundred milliseconds instead of seconds.
CharonDialerSettings settingsFor(const QString& socket)
{
    CharonDialerSettings s;
    s.socketPath = socket;
    s.dialTimeoutMs = 400;
    s.commandTimeoutMs = 300;
    return s;
}

} // namespace

/// The dialer against stand-ins for charon's socket; the real daemon is in test_ikev2_lab.
class TestCharonIkeDialer : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void socketPathFromTheEnvironment();
    void sharedKeyRefused();
    void refusedBeforeTheDaemon_data();
    void refusedBeforeTheDaemon();
    void entryTravelsAsFields();
    void entryNamedLikeAnotherConnectionStaysOurs();
    void daemonNotRunning();
    void silentDaemonIsBounded();
    void hangUpDoesNotWaitForADeadPeer();
};

void TestCharonIkeDialer::defaults()
{
    // A plain-constructed value carries the long timeouts that settingsFor shortens. The daemon
    // folder is left empty here, unlike fromEnvironment's default.
    const CharonDialerSettings s;
    QVERIFY(s.daemonFolder.isEmpty());
    QCOMPARE(s.socketPath, QStringLiteral("/var/run/charon.vici"));
    QCOMPARE(s.dialTimeoutMs, 30000);
    QCOMPARE(s.commandTimeoutMs, 5000);
    QCOMPARE(s.stateFolder, QStringLiteral("/var/lib/korvane"));
}

void TestCharonIkeDialer::socketPathFromTheEnvironment()
{
    // Each variable is saved before it is cleared, and isNull later tells an unset variable from
    // one set to empty, so the caller's environment is put back exactly.
    const QByteArray saved = qgetenv("KORVANE_CHARON_VICI");
    qunsetenv("KORVANE_CHARON_VICI");
    const QByteArray savedFolder = qgetenv("KORVANE_CHARON_DIR");
    qunsetenv("KORVANE_CHARON_DIR");
    // Our own charon unless the environment names another's.
    QCOMPARE(CharonDialerSettings::fromEnvironment().daemonFolder,
             QStringLiteral("/run/korvane/charon"));
    qputenv("KORVANE_CHARON_DIR", "/tmp/lab/charon");
    QCOMPARE(CharonDialerSettings::fromEnvironment().daemonFolder,
             QStringLiteral("/tmp/lab/charon"));
    // An explicit argument wins over KORVANE_CHARON_DIR, which still holds the lab path at this
    // point.
    QCOMPARE(CharonDialerSettings::fromEnvironment(QStringLiteral("/tmp/x")).daemonFolder,
             QStringLiteral("/tmp/x"));
    if (savedFolder.isNull())
        qunsetenv("KORVANE_CHARON_DIR");
    else
        qputenv("KORVANE_CHARON_DIR", savedFolder);
    qputenv("KORVANE_CHARON_VICI", "/run/lab/charon.vici");
    // Read before KORVANE_CHARON_VICI is restored, so the checks below see the value taken from
    // the environment: the socket path is set, daemonFolder is empty and the dial timeout keeps
    // its default.
    const CharonDialerSettings s = CharonDialerSettings::fromEnvironment();
    if (saved.isNull())
        qunsetenv("KORVANE_CHARON_VICI");
    else
        qputenv("KORVANE_CHARON_VICI", saved);
    QCOMPARE(s.socketPath, QStringLiteral("/run/lab/charon.vici"));
    QVERIFY(s.daemonFolder.isEmpty());
    QCOMPARE(s.dialTimeoutMs, 30000);
}

void TestCharonIkeDialer::sharedKeyRefused()
{
    FakeViciServer server(FakeViciServer::Mode::Respond);
    CharonIkeDialer dialer(settingsFor(server.path()));
    // Storing a shared key is answered Unsupported, and the empty command list shows nothing
    // reached the socket.
    QCOMPARE(dialer.storeSharedKey(QStringLiteral("KORVANE L2TP"), QStringLiteral("k")).error,
             DialUpError::Unsupported);
    QVERIFY(server.commands().isEmpty());
}

void TestCharonIkeDialer::refusedBeforeTheDaemon_data()
{
    QTest::addColumn<DialUpKind>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<DialUpError>("error");
    // PPTP and L2TP are refused as kinds this dialer does not handle, before any field is looked
    // at.
    QTest::newRow("PPTP") << DialUpKind::Pptp << "198.18.64.1"
                          << "u"
                          << "s3cret-pw" << DialUpError::Unsupported;
    QTest::newRow("L2TP") << DialUpKind::L2tp << "198.18.64.1"
                          << "u"
                          << "s3cret-pw" << DialUpError::Unsupported;
    // Each IKEv2 row puts a second value or a line break into one field, and expects InvalidInput
    // instead of the text being passed on.
    QTest::newRow("host with a second address") << DialUpKind::IKEv2 << "198.18.64.1,%any"
                                                << "u"
                                                << "p" << DialUpError::InvalidInput;
    QTest::newRow("host with a line break") << DialUpKind::IKEv2 << "h\n  auth = psk"
                                            << "u"
                                            << "p" << DialUpError::InvalidInput;
    QTest::newRow("host with a trailing line break") << DialUpKind::IKEv2 << "198.18.64.1\n"
                                                     << "u"
                                                     << "p" << DialUpError::InvalidInput;
    // %any is refused as a user even though it holds no line break.
    QTest::newRow("user wildcard") << DialUpKind::IKEv2 << "198.18.64.1"
                                   << "%any"
                                   << "s3cret-pw" << DialUpError::InvalidInput;
    QTest::newRow("user with a brace") << DialUpKind::IKEv2 << "198.18.64.1"
                                       << "u\n}\nsecrets {"
                                       << "s3cret-pw" << DialUpError::InvalidInput;
    // The password reaches only dial, so in this row writeEntry succeeds and load-conn is expected
    // in the command list.
    QTest::newRow("password with a line break") << DialUpKind::IKEv2 << "198.18.64.1"
                                                << "u"
                                                << "s3cret\npw" << DialUpError::InvalidInput;
}

void TestCharonIkeDialer::refusedBeforeTheDaemon()
{
    QFETCH(DialUpKind, kind);
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(DialUpError, error);
    FakeViciServer server(FakeViciServer::Mode::Respond);
    CharonIkeDialer dialer(settingsFor(server.path()));
    // Only host and user go to writeEntry. Rows refused on the password get past this call and
    // fail at dial.
    DialUpResult r = dialer.writeEntry(entry, kind, host, user);
    // Refused values never reach the daemon: nothing at all, or only the entry before the dial.
    const QList<QByteArray> expected =
        r.ok() ? QList<QByteArray>{"load-conn"} : QList<QByteArray>();
    if (r.ok())
        r = dialer.dial(entry, user, password);
    QCOMPARE(r.error, error);
    // Every refusal carries a message, and that message must never echo the password.
    QVERIFY(!r.message.isEmpty());
    QVERIFY(!r.message.contains(password));
    QCOMPARE(server.commands(), expected);
}

void TestCharonIkeDialer::entryTravelsAsFields()
{
    FakeViciServer server(FakeViciServer::Mode::Respond);
    CharonIkeDialer dialer(settingsFor(server.path()));
    QVERIFY(dialer
                .writeEntry(entry, DialUpKind::IKEv2, QStringLiteral("vpn.example.com"),
                            QStringLiteral("first last@example.com"))
                .ok());
    // lastRequest gives the parsed load-conn request, so fields are read rather than raw text. The
    // connection is keyed by korvane: plus the entry, never by the bare name.
    const ViciSection request = server.lastRequest("load-conn");
    QVERIFY(!request.section(entry.toUtf8()));
    const ViciSection* conn = request.section("korvane:" + entry.toUtf8());
    QVERIFY(conn);
    QCOMPARE(conn->list("remote_addrs"), QList<QByteArray>{"vpn.example.com"});
    // vips asks for one address of each family.
    QCOMPARE(conn->list("vips"), (QList<QByteArray>{"0.0.0.0", "::"}));
    // The local side authenticates by eap-mschapv2 with the user as eap_id, kept whole including
    // its space. The remote side authenticates by pubkey, with the host as its id.
    QCOMPARE(conn->section("local")->value("auth"), QByteArray("eap-mschapv2"));
    QCOMPARE(conn->section("local")->value("eap_id"), QByteArray("first last@example.com"));
    QCOMPARE(conn->section("remote")->value("auth"), QByteArray("pubkey"));
    QCOMPARE(conn->section("remote")->value("id"), QByteArray("vpn.example.com"));
    // The child connection carries the same prefixed name as its parent.
    QVERIFY(conn->section("children")->section("korvane:" + entry.toUtf8()));
}

// Someone else's connection of the same name lives beside ours: every request of the entry's
// whole life names our own connection only.
void TestCharonIkeDialer::entryNamedLikeAnotherConnectionStaysOurs()
{
    const QString foreign = QStringLiteral("corp-vpn");
    // The name every request of this entry is expected to use, whatever the caller's display name
    // clashes with.
    const QByteArray ours = "korvane:corp-vpn";
    FakeViciServer server(FakeViciServer::Mode::Respond);
    CharonIkeDialer dialer(settingsFor(server.path()));
    QVERIFY(dialer
                .writeEntry(foreign, DialUpKind::IKEv2, QStringLiteral("198.18.64.1"),
                            QStringLiteral("u"))
                .ok());
    QVERIFY(dialer.hangUp(foreign).ok());
    QVERIFY(dialer.deleteEntry(foreign).ok());
    const ViciSection loaded = server.lastRequest("load-conn");
    // Exactly one top-level section, so no connection under the bare name is loaded beside ours.
    QCOMPARE(loaded.entries().size(), std::size_t(1));
    QCOMPARE(loaded.entries().front().name, ours);
    QCOMPARE(server.lastRequest("list-sas").value("ike"), ours);
    QCOMPARE(server.lastRequest("unload-shared").value("id"), ours);
    QCOMPARE(server.lastRequest("unload-conn").value("name"), ours);
}

void TestCharonIkeDialer::daemonNotRunning()
{
    QTemporaryDir dir;
    // The socket path lies in a fresh, empty temporary directory, so no socket file exists there.
    CharonDialerSettings settings = settingsFor(dir.filePath(QStringLiteral("charon.vici")));
    // Long enough that waiting out even one exchange's time would show.
    settings.commandTimeoutMs = 60000;
    CharonIkeDialer dialer(settings);
    // The deadline starts before the first call and spans all five calls. It expires only if some
    // call waited out a command timeout.
    const QDeadlineTimer oneCommand(settings.commandTimeoutMs);
    QCOMPARE(dialer
                 .writeEntry(entry, DialUpKind::IKEv2, QStringLiteral("198.18.64.1"),
                             QStringLiteral("u"))
                 .error,
             DialUpError::DaemonUnavailable);
    QCOMPARE(dialer.dial(entry, QStringLiteral("u"), QStringLiteral("p")).error,
             DialUpError::DaemonUnavailable);
    QCOMPARE(dialer.hangUp(entry).error, DialUpError::DaemonUnavailable);
    QCOMPARE(dialer.deleteEntry(entry).error, DialUpError::DaemonUnavailable);
    QVERIFY(!dialer.isConnected(entry));
    // Told by the missing socket each time, never by waiting for an answer.
    QVERIFY(!oneCommand.hasExpired());
}

// A daemon that takes every connection and never answers. An exchange is given up at its own
// deadline and spends its connection: what the dial tries after it on that connection (its
// clean-up) ends at once, and no call opens a second connection to try again.
void TestCharonIkeDialer::silentDaemonIsBounded()
{
    // Silent mode accepts each connection and never answers.
    FakeViciServer server(FakeViciServer::Mode::Silent);
    const CharonDialerSettings settings = settingsFor(server.path());
    CharonIkeDialer dialer(settings);
    QCOMPARE(dialer
                 .writeEntry(entry, DialUpKind::IKEv2, QStringLiteral("198.18.64.1"),
                             QStringLiteral("u"))
                 .error,
             DialUpError::TimedOut);
    // One connection for writeEntry's timed-out exchange shows it made no second attempt.
    QCOMPARE(server.connections(), 1);
    QCOMPARE(dialer.dial(entry, QStringLiteral("u"), QStringLiteral("p")).error,
             DialUpError::TimedOut);
    // dial adds exactly one connection. A retry would bring the count to 3.
    QCOMPARE(server.connections(), 2);
}

// The peer is gone (the network was cut, or the server went away): a hang-up that waited for its
// answer to the delete would hold up the caller until charon gave up on it. The SA goes at once.
void TestCharonIkeDialer::hangUpDoesNotWaitForADeadPeer()
{
    // DeadPeer mode reports the entry as connected, which the first check confirms before the
    // hang-up.
    FakeViciServer server(FakeViciServer::Mode::DeadPeer);
    CharonIkeDialer dialer(settingsFor(server.path()));
    QVERIFY(dialer.isConnected(entry));
    const DialUpResult result = dialer.hangUp(entry);
    QVERIFY2(result.ok(), qPrintable(result.message));
    // peerWaits must stay zero: the hang-up must not make the server wait on the gone peer.
    QCOMPARE(server.peerWaits(), 0);
    QVERIFY(!dialer.isConnected(entry));
}

QTEST_GUILESS_MAIN(TestCharonIkeDialer)
#include "test_charon_ike_dialer.moc"
