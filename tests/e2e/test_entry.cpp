// The Korvane program itself, as real processes of an unprivileged user against the stand-in
// service, the way a desktop starts it: the run (tools/sysbus, in a network namespace of its own)
// gives it a private system bus with polkitd, and korvane-helper on it where the test starts
// one. The programs' diagnostics come to a log socket of the test's own; the single-instance
// marker lives in the user's runtime folder of this run, so parallel runs never meet.

#include "support/helper_session.h"
#include "support/netns_fixture.h"
#include "support/program_run.h"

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
    void cleanup();
    void secondInstanceLeavesTheFirstAlone();
    void startWithoutTheHelperWithdrawsOpenVpn();

private:
    StandInService service;
    std::unique_ptr<HelperSession> session;
};

void TestEntry::initTestCase()
{
    const QString reason = HelperSession::unavailableReason();
    if (!reason.isEmpty()) {
        if (e2eRequired())
            QFAIL(qPrintable(reason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));
        QSKIP(qPrintable(reason));
    }
    // A broken withdrawal would start a tunnel: only ever in the run's own namespace.
    assertNotHostNetns();
    QVERIFY(QFile::exists(programPath()));
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    service.exportEnvironment();
    session = std::make_unique<HelperSession>();
    QVERIFY(session->isValid());
}

void TestEntry::cleanup()
{
    session->stopHelper();
}

void TestEntry::secondInstanceLeavesTheFirstAlone()
{
    QVERIFY(session->startHelper());
    QVERIFY(session->saveSignIn(false, ALL_PROTOCOLS));
    QVERIFY(session->prepareUser(HelperSession::allowedUid()));
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    ProgramRun first;
    QVERIFY(session->startAs(first, HelperSession::allowedUid()));
    QVERIFY(first.log.waitFor(RESUMED, PROGRAM_START_LIMIT_MS));
    // The status page's large flag is the last request of the first one's start.
    QTRY_VERIFY_WITH_TIMEOUT(
        anyPathStartsWith(service.requestedPaths(), QStringLiteral("/flags/640x480/")),
        PROGRAM_START_LIMIT_MS);
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    // Its "already running" box waits for a user; the quit signal ends it, and the start.
    ProgramRun second;
    QVERIFY(session->startAs(second, HelperSession::allowedUid()));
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

void TestEntry::startWithoutTheHelperWithdrawsOpenVpn()
{
    // No helper answers on the bus: the user is warned and OpenVPN is withdrawn, as for a user
    // the helper does not serve.
    QVERIFY(session->saveSignIn(true, ProtocolType::OpenVpnUdp));
    QVERIFY(session->prepareUser(HelperSession::allowedUid()));
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    // On a real display the user may reach: the failed connection's box waits for the user,
    // who reads it and presses Enter.
    XvfbDisplay display;
    QVERIFY2(display.start(), qPrintable(display.lastError()));
    QVERIFY(HelperSession::giveTo(QFileInfo(display.authorityFile()).path(),
                                  HelperSession::allowedUid()));
    ProgramRun program(&display);
    QVERIFY(session->startAs(program, HelperSession::allowedUid()));
    QVERIFY(program.log.waitFor(RESUMED, PROGRAM_START_LIMIT_MS));
    QVERIFY(program.answerBox(QStringLiteral("KORVANE")));
    QVERIFY(
        program.log.waitFor(QStringLiteral("Automatic connection failed"), PROGRAM_START_LIMIT_MS));
    QVERIFY(!anyPathStartsWith(service.requestedPaths(), QStringLiteral("/ovpn/")));
    QVERIFY(program.terminate());
}

QTEST_GUILESS_MAIN(TestEntry)
#include "test_entry.moc"
