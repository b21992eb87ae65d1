/*
 * Tests the install relay program from outside. Each test copies the relay into a fresh temporary
 * program folder, may write a signed or damaged installer beside it, and starts the relay from a
 * second folder with its log sent to a LogSink. Each test then judges the relay by its exit code
 * and its log records. A running main program is played by an InstanceHolderProcess; the waiting
 * relay is watched through /proc, by the call it sleeps in and by its count of voluntary switches.
 * cleanup clears the wait limit and kills any relay still running, so the next test starts fresh.
 */
#include "support/instance_holder_process.h"
#include "support/log_sink.h"
#include "support/test_publisher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/syscall.h>

using korvane::test::LogSink;
using korvane::test::TestPublisher;

namespace {

// The bound on every wait in this file: the relay's start and end, a log record, and each QTRY
// poll of /proc.
constexpr int timeoutMs = 10000;
const char* const installerName = "update.exe";
const char* const relayName = "InstallRelay";
const char* const refusedRecord = "Install relay: the update is not run";
const char* const gaveUpRecord = "Install relay: the program did not end in time";
// Ends with a colon because the system's reason for the failed start follows it, e.g. " Exec
// format error".
const char* const notStartedRecord = "Install relay: the update could not be started:";

// True while the process sleeps between two looks at the lock: it has looked and found the
// main program still running.
bool isPausing(qint64 pid)
{
    QFile syscall(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    // The file begins with the number of the call the process is blocked in. When the process is
    // not blocked, a non-numeric first field parses to 0, which matches neither sleep call.
    const long number = syscall.readAll().split(' ').value(0).toLong();
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Each pause between two looks at the lock adds one.
qint64 voluntarySwitches(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    // Unreadable (the process is gone) gives -1, which the caller rejects by checking switches >=
    // 0.
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key("voluntary_ctxt_switches:");
    for (const QByteArray& line : status.readAll().split('\n')) {
        // e.g. "voluntary_ctxt_switches:\t12" gives 12 after the key is cut off and the rest
        // trimmed.
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toLongLong();
    }
    return -1;
}

// Matches by substring, so a prefix such as "Install relay: starting" finds any start record.
bool hasRecord(LogSink& log, const QByteArray& text)
{
    for (const QByteArray& record : log.records()) {
        if (record.contains(text))
            return true;
    }
    return false;
}

} // namespace

// The relay is copied into a folder of its own with the installer beside it, as the two programs
// lie in the program's directory, and started from another folder. The installer is a Windows
// program: this platform cannot run it, so what the relay started is read from its log.
class TestInstallRelay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void runsTheInstallerBesideItselfWhenTheMainProgramIsGone();
    void runsTheInstallerOnlyAfterTheMainProgramHasGone_data();
    void runsTheInstallerOnlyAfterTheMainProgramHasGone();
    void refusesAnInstallerThatFailsTheCheck_data();
    void refusesAnInstallerThatFailsTheCheck();
    void givesUpWhenTheMainProgramDoesNotEnd();
    void endsWithZeroWhenTheInstallerIsMissing();

private:
    QString programFile(const char* name) const;
    void writeInstaller(TestPublisher::Signer signer = TestPublisher::Signer::Publisher);
    void startRelay();
    void verifyEndedWithZero();
    QByteArray startRecord() const;

    // Made once in initTestCase and kept for the whole run, so every test's lock lives in the same
    // private folder.
    std::unique_ptr<PrivateIpcFolder> m_ipcFolder;
    TestPublisher m_publisher;
    std::unique_ptr<QTemporaryDir> m_programFolder;
    std::unique_ptr<QTemporaryDir> m_otherFolder;
    std::unique_ptr<LogSink> m_log;
    // Shared by all tests; cleanup kills it if a failed test left it running.
    QProcess m_relay;
};

void TestInstallRelay::initTestCase()
{
    // The program's lock name is fixed; a private runtime folder keeps this run's lock its own.
    m_ipcFolder = std::make_unique<PrivateIpcFolder>();
    QVERIFY(m_ipcFolder->isValid());
    QVERIFY2(m_publisher.create(), qPrintable(m_publisher.errorString()));
    m_publisher.exportEnvironment();
}

void TestInstallRelay::init()
{
    m_programFolder = std::make_unique<QTemporaryDir>();
    m_otherFolder = std::make_unique<QTemporaryDir>();
    m_log = std::make_unique<LogSink>();
    QVERIFY(m_programFolder->isValid() && m_otherFolder->isValid() && m_log->isValid());
    // Starts each test with no installer beside the relay; each test writes the one it needs.
    QVERIFY(QFile::copy(QStringLiteral(INSTALL_RELAY), programFile(relayName)));
    // A validly signed installer in the folder the relay is started from is not the one to run.
    QVERIFY2(m_publisher.writeSignedFile(m_otherFolder->filePath(installerName)),
             qPrintable(m_publisher.errorString()));
}

void TestInstallRelay::cleanup()
{
    // A limit set by givesUpWhenTheMainProgramDoesNotEnd must not carry over into later tests.
    qunsetenv("KORVANE_RELAY_WAIT_LIMIT_MS");
    if (m_relay.state() != QProcess::NotRunning) {
        m_relay.kill();
        m_relay.waitForFinished(timeoutMs);
    }
}

QString TestInstallRelay::programFile(const char* name) const
{
    return QFileInfo(m_programFolder->filePath(QString::fromLatin1(name))).absoluteFilePath();
}

QByteArray TestInstallRelay::startRecord() const
{
    // Uses the resolved path, so that a temporary folder reached through a link still gives the
    // same text as the record the relay writes.
    const QString folder = QFileInfo(m_programFolder->path()).canonicalFilePath();
    return QStringLiteral("Install relay: starting %1/update.exe /VERYSILENT in %1")
        .arg(folder)
        .toUtf8();
}

void TestInstallRelay::writeInstaller(TestPublisher::Signer signer)
{
    QVERIFY2(m_publisher.writeSignedFile(programFile(installerName), signer),
             qPrintable(m_publisher.errorString()));
}

void TestInstallRelay::startRelay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KORVANE_LOG_SOCKET"), m_log->path());
    m_relay.setProcessEnvironment(environment);
    // The relay runs from the folder that holds the decoy installer, so picking the installer by
    // working directory would show up as the wrong path in the start record.
    m_relay.setWorkingDirectory(m_otherFolder->path());
    // The relay's own output appears in the test's output, which helps when a test fails.
    m_relay.setProcessChannelMode(QProcess::ForwardedChannels);
    m_relay.start(programFile(relayName), QStringList());
    QVERIFY(m_relay.waitForStarted(timeoutMs));
}

void TestInstallRelay::verifyEndedWithZero()
{
    QVERIFY(m_relay.waitForFinished(timeoutMs));
    QCOMPARE(m_relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_relay.exitCode(), 0);
}

void TestInstallRelay::runsTheInstallerBesideItselfWhenTheMainProgramIsGone()
{
    writeInstaller();
    startRelay();
    verifyEndedWithZero();
    QVERIFY2(m_log->waitFor(QString::fromUtf8(startRecord()), timeoutMs),
             m_log->records().join('\n').constData());
    // A Windows installer cannot run here: the system's own reason is logged, and the file that
    // did not run is gone.
    QVERIFY2(hasRecord(*m_log, QByteArray(notStartedRecord) + " Exec format error"),
             m_log->records().join('\n').constData());
    // The installer is removed even though its start failed.
    QVERIFY(!QFile::exists(programFile(installerName)));
}

void TestInstallRelay::runsTheInstallerOnlyAfterTheMainProgramHasGone_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("main program quits") << false;
    QTest::newRow("main program is killed") << true;
}

void TestInstallRelay::runsTheInstallerOnlyAfterTheMainProgramHasGone()
{
    QFETCH(bool, killed);
    writeInstaller();
    const QString mainProgramWord = QStringLiteral("korvane");
    InstanceHolderProcess mainProgram(mainProgramWord);
    QCOMPARE(mainProgram.startAndTake(), QStringLiteral("holder"));
    startRelay();

    // The relay has looked at the lock at least once and found it held.
    QTRY_VERIFY_WITH_TIMEOUT(isPausing(m_relay.processId()), timeoutMs);
    // A few more looks, each finding the main program still there.
    const qint64 switches = voluntarySwitches(m_relay.processId());
    QVERIFY(switches >= 0);
    // Three more switches mean three more pauses, each after a look that still found the main
    // program.
    QTRY_VERIFY_WITH_TIMEOUT(voluntarySwitches(m_relay.processId()) >= switches + 3, timeoutMs);
    QCOMPARE(m_relay.state(), QProcess::Running);
    QVERIFY(!hasRecord(*m_log, startRecord()));

    // Whether the holder ends cleanly or dies, the relay must see the program as gone.
    QVERIFY(killed ? mainProgram.crash() : mainProgram.quit());
    verifyEndedWithZero();
    QVERIFY2(m_log->waitFor(QString::fromUtf8(startRecord()), timeoutMs),
             m_log->records().join('\n').constData());
}

void TestInstallRelay::refusesAnInstallerThatFailsTheCheck_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("unsigned") << "unsigned";
    QTest::newRow("signed by an impostor of the same name") << "impostor";
    QTest::newRow("changed after signing") << "changed";
    QTest::newRow("cut short") << "truncated";
}

void TestInstallRelay::refusesAnInstallerThatFailsTheCheck()
{
    QFETCH(QString, damage);
    writeInstaller(damage == QLatin1String("impostor") ? TestPublisher::Signer::Impostor
                                                       : TestPublisher::Signer::Publisher);
    QFile installer(programFile(installerName));
    QVERIFY(installer.open(QIODevice::ReadWrite));
    QByteArray bytes = installer.readAll();
    if (damage == QLatin1String("unsigned"))
        bytes = korvane::test::minimalPeFile();
    else if (damage == QLatin1String("changed"))
        bytes[0x201] = char(0x90);
    else if (damage == QLatin1String("truncated"))
        bytes.chop(bytes.size() / 3);
    // readAll left the position at the end; resize(0) moves it back to 0, so the write fills the
    // file from its start.
    QVERIFY(installer.resize(0) && installer.write(bytes) == bytes.size());
    installer.close();

    startRelay();
    verifyEndedWithZero();
    QVERIFY2(m_log->waitFor(QString::fromLatin1(refusedRecord), timeoutMs),
             m_log->records().join('\n').constData());
    QVERIFY(!hasRecord(*m_log, "Install relay: starting"));
    // A refused installer is deleted as well.
    QVERIFY(!QFile::exists(programFile(installerName)));
}

void TestInstallRelay::givesUpWhenTheMainProgramDoesNotEnd()
{
    writeInstaller();
    // The short limit lets the relay give up while the holder still holds the lock.
    qputenv("KORVANE_RELAY_WAIT_LIMIT_MS", "300");
    InstanceHolderProcess mainProgram(QStringLiteral("korvane"));
    QCOMPARE(mainProgram.startAndTake(), QStringLiteral("holder"));
    startRelay();
    verifyEndedWithZero();
    QVERIFY2(m_log->waitFor(QString::fromLatin1(gaveUpRecord), timeoutMs),
             m_log->records().join('\n').constData());
    QVERIFY(!hasRecord(*m_log, "Install relay: starting"));
    // The program may still hand it over later.
    QVERIFY(QFile::exists(programFile(installerName)));
    // Ends the holder so that it does not outlive the test.
    QVERIFY(mainProgram.quit());
}

void TestInstallRelay::endsWithZeroWhenTheInstallerIsMissing()
{
    startRelay();
    verifyEndedWithZero();
    QVERIFY(m_log->waitFor(QString::fromLatin1(refusedRecord), timeoutMs));
    // With no installer, the relay leaves its folder as it found it: only the relay itself.
    QCOMPARE(QDir(m_programFolder->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{QString::fromLatin1(relayName)});
}

QTEST_GUILESS_MAIN(TestInstallRelay)
#include "test_install_relay.moc"
