// The Korvane program itself, as real processes against the stand-in service. Their diagnostics
// come to a log socket of the test's own; the single-instance marker lives in a folder of this
// run (TMPDIR), so parallel runs never meet.

#include "server_api.h"
#include "support/log_sink.h"
#include "support/netns_fixture.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>

using korvane::test::LogSink;
using korvane::test::StandInService;
using korvane::test::TemporaryUserDirs;

namespace {

constexpr int START_LIMIT_MS = 30000;
constexpr int END_LIMIT_MS = 20000;

const QString STARTED = QStringLiteral("Korvane is started");
const QString RESUMED = QStringLiteral("Signed in again with the saved token");
const QString QUITTING = QStringLiteral("Korvane is asked to quit");

QString programPath()
{
    return QStringLiteral(KORVANE_BINARY_DIR "/bin/Korvane");
}

/// One run of the program with its own log socket.
class ProgramRun
{
public:
    ProgramRun() { process.setProcessChannelMode(QProcess::ForwardedChannels); }
    ~ProgramRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(END_LIMIT_MS);
        }
    }

    /// Starts the program (after the prefix command, when given) with env and this run's log.
    bool start(QProcessEnvironment env, const QStringList& prefix = {})
    {
        env.insert(QStringLiteral("KORVANE_LOG_SOCKET"), log.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Nobody can click on the offscreen platform: boxes close themselves.
        env.insert(QStringLiteral("KORVANE_CLOSE_BOXES_AFTER_MS"), QStringLiteral("0"));
        process.setProcessEnvironment(env);
        QStringList arguments = prefix;
        arguments << programPath();
        process.start(arguments.takeFirst(), arguments);
        return log.isValid() && process.waitForStarted(START_LIMIT_MS);
    }

    /// SIGTERM, then waits for the end; true when it ended by itself with exit code 0.
    bool terminate()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        return process.waitForFinished(END_LIMIT_MS) &&
               process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QProcess process;
    LogSink log;
};

/// Signs in once through the facade, so that the program finds a saved sign-in.
bool saveSignIn(bool autoConnection, QFlags<ProtocolType> protocols)
{
    korvane::ServerApi api;
    korvane::VpnManager facade(api);
    if (!facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD).success)
        return false;
    facade.settings().setIsFirstRun(false);
    facade.settings().setAutoConnection(autoConnection);
    facade.settings().setProtocolTypes(protocols);
    return true;
}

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
    void prepare(StandInService& service);

    QTemporaryDir ipcFolder;
    std::unique_ptr<TemporaryUserDirs> dirs;
};

void TestEntry::initTestCase()
{
    QVERIFY(QFile::exists(programPath()));
    // The single-instance marker's keys derive from files in TMPDIR.
    QVERIFY(ipcFolder.isValid());
    qputenv("TMPDIR", QFile::encodeName(ipcFolder.path()));
    dirs.reset(new TemporaryUserDirs);
    QVERIFY(dirs->isValid());
}

void TestEntry::prepare(StandInService& service)
{
    dirs->clear();
    QVERIFY2(service.start(), qPrintable(service.errorString()));
    service.exportEnvironment();
}

void TestEntry::secondInstanceLeavesTheFirstAlone()
{
    StandInService service;
    prepare(service);
    // No automatic connection: nothing here may build a tunnel in this namespace.
    QVERIFY(saveSignIn(false, ALL_PROTOCOLS));

    ProgramRun first;
    QVERIFY(first.start(QProcessEnvironment::systemEnvironment()));
    QVERIFY(first.log.waitFor(RESUMED, START_LIMIT_MS));
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    ProgramRun second;
    QVERIFY(second.start(QProcessEnvironment::systemEnvironment()));
    QVERIFY(second.process.waitForFinished(END_LIMIT_MS));
    QCOMPARE(second.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process.exitCode(), 0);
    // It ended before its core existed: no start, no request to the service.
    QVERIFY(!second.log.waitFor(STARTED, 0));
    QVERIFY(service.requestedPaths().isEmpty());

    QCOMPARE(first.process.state(), QProcess::Running);
    QVERIFY(first.terminate());
    QVERIFY(first.log.waitFor(QUITTING, 0));
}

void TestEntry::unelevatedStartWithdrawsOpenVpn()
{
    if (korvane::test::selfNetns().isEmpty()) {
        // A broken withdrawal would start a tunnel: this runs in a namespace of its own.
        KORVANE_REQUIRE_NETNS(false);
        if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
            if (korvane::test::e2eRequired())
                QFAIL("setpriv is missing (KORVANE_REQUIRE_E2E=1)");
            QSKIP("setpriv is missing");
        }
        korvane::test::NetnsFixture ns;
        QVERIFY2(ns.create(1, QStringLiteral("entry")), qPrintable(ns.lastError()));
        const korvane::test::NetnsRun inner =
            ns.runSelf(0, QStringLiteral("unelevatedStartWithdrawsOpenVpn"), 120000);
        QVERIFY2(inner.ok(), inner.output.constData());
        return;
    }
    korvane::test::assertNotHostNetns();
    StandInService service;
    prepare(service);
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));
    QVERIFY(service.control({{QStringLiteral("clear_log"), true}}));

    ProgramRun program;
    QVERIFY(program.start(QProcessEnvironment::systemEnvironment(),
                          {QStringLiteral("setpriv"), QStringLiteral("--inh-caps=-net_admin"),
                           QStringLiteral("--bounding-set=-net_admin"), QStringLiteral("--")}));
    QVERIFY(program.log.waitFor(RESUMED, START_LIMIT_MS));
    QVERIFY(program.log.waitFor(QStringLiteral("Automatic connection failed"), START_LIMIT_MS));
    QVERIFY(!anyPathStartsWith(service.requestedPaths(), QStringLiteral("/ovpn/")));
    QVERIFY(program.terminate());
}

QTEST_GUILESS_MAIN(TestEntry)
#include "test_entry.moc"
