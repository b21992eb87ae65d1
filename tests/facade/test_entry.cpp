// The Korvane program itself, as real processes against the stand-in service, each test inside a
// network namespace of its own (root needed). The programs' diagnostics come to a log socket of
// the test's own; the single-instance marker lives in a folder of this run (its runtime folder
// and TMPDIR), so parallel runs never meet.

#include "support/netns_fixture.h"
#include "support/program_run.h"
#include "support/temporary_user_dirs.h"

#include <QTemporaryDir>
#include <QtTest>
#include <memory>

using namespace korvane::test;

namespace {

const QString STARTED = QStringLiteral("Korvane is started");
const QString RESUMED = QStringLiteral("Signed in again with the saved token");
const QString QUITTING = QStringLiteral("Korvane is asked to quit");

bool anyPathStartsWith(const QStringList& paths, const QString& start)
{
    for (const QString& path : paths) {
        if (path.startsWith(start))
            return true;
    }
    return false;
}

} // namespace

class TestEntry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void secondInstanceLeavesTheFirstAlone();
    void unelevatedStartWithdrawsOpenVpn();

private:
    /// Outer run: runs the current test function again inside a namespace of its own, where
    /// the program may touch the network as it likes; selfNetns() is set there.
    void runInNamespace();
    void prepare(StandInService& service);

    QTemporaryDir ipcFolder;
    std::unique_ptr<TemporaryUserDirs> dirs;
};

void TestEntry::initTestCase()
{
    QVERIFY(QFile::exists(programPath()));
    // The single-instance lock lives in the runtime folder; a private one keeps this run's apart.
    QVERIFY(ipcFolder.isValid());
    qputenv("TMPDIR", QFile::encodeName(ipcFolder.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(ipcFolder.path()));
    dirs.reset(new TemporaryUserDirs);
    QVERIFY(dirs->isValid());
}

void TestEntry::runInNamespace()
{
    KORVANE_REQUIRE_NETNS(false);
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
        if (e2eRequired())
            QFAIL("setpriv is missing (KORVANE_REQUIRE_E2E=1)");
        QSKIP("setpriv is missing");
    }
    NetnsFixture ns;
    QVERIFY2(ns.create(1, QStringLiteral("entry")), qPrintable(ns.lastError()));
    const NetnsRun inner = ns.runSelf(0, QString::fromLatin1(QTest::currentTestFunction()), 120000);
    QVERIFY2(inner.ok(), inner.output.constData());
}

void TestEntry::prepare(StandInService& service)
{
    dirs->clear();
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    service.exportEnvironment();
}

void TestEntry::secondInstanceLeavesTheFirstAlone()
{
    if (selfNetns().isEmpty()) {
        runInNamespace();
        return;
    }
    assertNotHostNetns();
    StandInService service;
    prepare(service);
    QVERIFY(saveSignIn(false, ALL_PROTOCOLS));

    ProgramRun first;
    QVERIFY(first.start());
    QVERIFY(first.log.waitFor(RESUMED, PROGRAM_START_LIMIT_MS));
    // The status page's large flag is the last request of the first one's start.
    QTRY_VERIFY_WITH_TIMEOUT(
        anyPathStartsWith(service.requestedPaths(), QStringLiteral("/flags/640x480/")),
        PROGRAM_START_LIMIT_MS);
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    // Its "already running" box waits for a user; the quit signal ends it, and the start.
    ProgramRun second;
    QVERIFY(second.start());
    QVERIFY(second.endAlreadyRunningStart());
    // It ended before its core existed: no start, no request of a start to the service.
    QVERIFY(!second.log.waitFor(STARTED, 0));
    // The first one's page may still fetch a picture; a start would ask for these first.
    const QStringList requested = service.requestedPaths();
    for (const QString& startPath : {QStringLiteral("/versions/"), QStringLiteral("/hotspots"),
                                     QStringLiteral("/user"), QStringLiteral("/refresh")})
        QVERIFY2(!anyPathStartsWith(requested, startPath), qPrintable(requested.join(' ')));

    QCOMPARE(first.process.state(), QProcess::Running);
    QVERIFY(first.terminate());
    QVERIFY(first.log.waitFor(QUITTING, 0));
}

void TestEntry::unelevatedStartWithdrawsOpenVpn()
{
    if (selfNetns().isEmpty()) {
        // A broken withdrawal would start a tunnel.
        runInNamespace();
        return;
    }
    assertNotHostNetns();
    StandInService service;
    prepare(service);
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    // On a real display: the failed connection's box waits for the user, who reads it and
    // presses Enter.
    XvfbDisplay display;
    QVERIFY2(display.start(), qPrintable(display.lastError()));
    ProgramRun program(&display);
    QVERIFY(program.start({QStringLiteral("setpriv"), QStringLiteral("--inh-caps=-net_admin"),
                           QStringLiteral("--bounding-set=-net_admin"), QStringLiteral("--")}));
    QVERIFY(program.log.waitFor(RESUMED, PROGRAM_START_LIMIT_MS));
    QVERIFY(program.answerBox(QStringLiteral("KORVANE")));
    QVERIFY(
        program.log.waitFor(QStringLiteral("Automatic connection failed"), PROGRAM_START_LIMIT_MS));
    QVERIFY(!anyPathStartsWith(service.requestedPaths(), QStringLiteral("/ovpn/")));
    QVERIFY(program.terminate());
}

QTEST_GUILESS_MAIN(TestEntry)
#include "test_entry.moc"
