#include "support/instance_holder_process.h"
#include "support/log_sink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/syscall.h>

using korvane::test::LogSink;

namespace {

constexpr int timeoutMs = 10000;
const char* const programName = "korvane";
const char* const relayName = "InstallRelay";
const char* const gaveUpRecord = "Install relay: the program did not end in time";
const char* const notStartedRecord = "Install relay: the program could not be started:";
/// The stand-in program leaves a mark in the folder it was started in.
const char* const markName = "started";

// True while the process sleeps between two looks at the lock: it has looked and found the
// main program still running.
bool isPausing(qint64 pid)
{
    QFile syscall(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    const long number = syscall.readAll().split(' ').value(0).toLong();
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Each pause between two looks at the lock adds one.
qint64 voluntarySwitches(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key("voluntary_ctxt_switches:");
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toLongLong();
    }
    return -1;
}

bool hasRecord(LogSink& log, const QByteArray& text)
{
    for (const QByteArray& record : log.records()) {
        if (record.contains(text))
            return true;
    }
    return false;
}

} // namespace

// The relay is copied into a folder of its own with a stand-in for the main program beside it,
// as the two programs lie in the program's directory, and started from another folder.
class TestInstallRelay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startsTheProgramBesideItselfWhenTheMainProgramIsGone();
    void startsTheProgramOnlyAfterTheMainProgramHasGone_data();
    void startsTheProgramOnlyAfterTheMainProgramHasGone();
    void givesUpWhenTheMainProgramDoesNotEnd();
    void saysWhyWhenTheProgramCannotStart();

private:
    QString programFile(const char* name) const;
    void writeProgram(const QByteArray& content);
    void startRelay();
    void verifyEndedWithZero();
    QByteArray startRecord() const;

    std::unique_ptr<PrivateIpcFolder> m_ipcFolder;
    std::unique_ptr<QTemporaryDir> m_programFolder;
    std::unique_ptr<QTemporaryDir> m_otherFolder;
    std::unique_ptr<LogSink> m_log;
    QProcess m_relay;
};

void TestInstallRelay::initTestCase()
{
    // The program's lock name is fixed; a private runtime folder keeps this run's lock its own.
    m_ipcFolder = std::make_unique<PrivateIpcFolder>();
    QVERIFY(m_ipcFolder->isValid());
}

void TestInstallRelay::init()
{
    m_programFolder = std::make_unique<QTemporaryDir>();
    m_otherFolder = std::make_unique<QTemporaryDir>();
    m_log = std::make_unique<LogSink>();
    QVERIFY(m_programFolder->isValid() && m_otherFolder->isValid() && m_log->isValid());
    QVERIFY(QFile::copy(QStringLiteral(INSTALL_RELAY), programFile(relayName)));
    writeProgram(QByteArray("#!/bin/sh\ntouch ") + markName + "\n");
}

void TestInstallRelay::cleanup()
{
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
    const QString folder = QFileInfo(m_programFolder->path()).canonicalFilePath();
    return QStringLiteral("Install relay: starting %1/korvane").arg(folder).toUtf8();
}

void TestInstallRelay::writeProgram(const QByteArray& content)
{
    QFile program(programFile(programName));
    QVERIFY(program.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(program.write(content), qint64(content.size()));
    program.close();
    QVERIFY(program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestInstallRelay::startRelay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KORVANE_LOG_SOCKET"), m_log->path());
    // No helper on this test's bus: the relay does not wait for one to come.
    environment.insert(QStringLiteral("KORVANE_RELAY_HELPER_GRACE_MS"), QStringLiteral("0"));
    m_relay.setProcessEnvironment(environment);
    m_relay.setWorkingDirectory(m_otherFolder->path());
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

void TestInstallRelay::startsTheProgramBesideItselfWhenTheMainProgramIsGone()
{
    startRelay();
    verifyEndedWithZero();
    QVERIFY2(m_log->waitFor(QString::fromUtf8(startRecord()), timeoutMs),
             m_log->records().join('\n').constData());
    // Started in its own folder, not in the relay's working folder.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(programFile(markName)), timeoutMs);
    // No helper said the install ended: the program as it was comes back and is told why.
    QVERIFY(hasRecord(*m_log, "Install relay: the update was not installed: The helper could "
                              "not be asked how the install went"));
    QFile failure(programFile("install-failed.txt"));
    QVERIFY(failure.open(QIODevice::ReadOnly));
    QVERIFY(failure.readAll().startsWith("The helper could not be asked"));
    QVERIFY(!QFile::exists(m_otherFolder->filePath(QString::fromLatin1(markName))));
}

void TestInstallRelay::startsTheProgramOnlyAfterTheMainProgramHasGone_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("main program quits") << false;
    QTest::newRow("main program is killed") << true;
}

void TestInstallRelay::startsTheProgramOnlyAfterTheMainProgramHasGone()
{
    QFETCH(bool, killed);
    InstanceHolderProcess mainProgram(QStringLiteral("korvane"));
    QCOMPARE(mainProgram.startAndTake(), QStringLiteral("holder"));
    startRelay();

    QTRY_VERIFY_WITH_TIMEOUT(isPausing(m_relay.processId()), timeoutMs);
    // A few more looks, each finding the main program still there.
    const qint64 switches = voluntarySwitches(m_relay.processId());
    QVERIFY(switches >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(voluntarySwitches(m_relay.processId()) >= switches + 3, timeoutMs);
    QCOMPARE(m_relay.state(), QProcess::Running);
    QVERIFY(!hasRecord(*m_log, startRecord()));
    QVERIFY(!QFile::exists(programFile(markName)));

    QVERIFY(killed ? mainProgram.crash() : mainProgram.quit());
    verifyEndedWithZero();
    QVERIFY2(m_log->waitFor(QString::fromUtf8(startRecord()), timeoutMs),
             m_log->records().join('\n').constData());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(programFile(markName)), timeoutMs);
}

void TestInstallRelay::givesUpWhenTheMainProgramDoesNotEnd()
{
    qputenv("KORVANE_RELAY_WAIT_LIMIT_MS", "300");
    InstanceHolderProcess mainProgram(QStringLiteral("korvane"));
    QCOMPARE(mainProgram.startAndTake(), QStringLiteral("holder"));
    startRelay();
    verifyEndedWithZero();
    QVERIFY2(m_log->waitFor(QString::fromLatin1(gaveUpRecord), timeoutMs),
             m_log->records().join('\n').constData());
    QVERIFY(!hasRecord(*m_log, "Install relay: starting"));
    QVERIFY(!QFile::exists(programFile(markName)));
    QVERIFY(mainProgram.quit());
}

void TestInstallRelay::saysWhyWhenTheProgramCannotStart()
{
    writeProgram(QByteArray("MZ\x90\x00", 4));
    startRelay();
    verifyEndedWithZero();
    QVERIFY2(
        m_log->waitFor(QString::fromLatin1(notStartedRecord) + " Exec format error", timeoutMs),
        m_log->records().join('\n').constData());
}

QTEST_GUILESS_MAIN(TestInstallRelay)
#include "test_install_relay.moc"
