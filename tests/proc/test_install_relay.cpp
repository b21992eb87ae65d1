#include "instance_holder_process.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <sys/syscall.h>

namespace {

constexpr int timeoutMs = 10000;

// Stands in for the installer: records its path, its arguments, its working directory and the
// time it started (nanoseconds since the epoch), one a line, and then renames the record into
// place so that a reader never sees half of it.
const char* const recordingInstaller = R"(#!/bin/sh
dir=$(dirname "$0")
{ printf '%s\n' "$0" "$#" "$@"; pwd -P; date +%s%N; } > "$dir/record.part"
mv "$dir/record.part" "$dir/record"
)";

struct InstallerRecord
{
    QString path;
    QStringList arguments;
    QString workingDirectory;
    qint64 startedNs = 0;
};

bool readRecord(const QString& file, InstallerRecord& record)
{
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    const QStringList lines = QString::fromUtf8(input.readAll()).split('\n', Qt::SkipEmptyParts);
    if (lines.size() < 4)
        return false;
    const int count = lines[1].toInt();
    if (lines.size() != 4 + count)
        return false;
    record.path = lines[0];
    record.arguments = lines.mid(2, count);
    record.workingDirectory = lines[2 + count];
    record.startedNs = lines[3 + count].toLongLong();
    return true;
}

// True while the process sleeps between two looks at the marker: it has looked and found the
// main program still running.
bool isPausing(qint64 pid)
{
    QFile syscall(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    const long number = syscall.readAll().split(' ').value(0).toLong();
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

// Each pause between two looks at the marker adds one.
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

} // namespace

class TestInstallRelay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void runsTheInstallerAtOnceWhenTheMainProgramIsGone();
    void runsTheInstallerOnlyAfterTheMainProgramHasGone_data();
    void runsTheInstallerOnlyAfterTheMainProgramHasGone();
    void endsWithZeroWhenTheInstallerIsMissing();

private:
    void writeInstaller();
    void startRelay();
    void verifyInstallerRanSilently(qint64 notBeforeNs);

    std::unique_ptr<PrivateIpcFolder> m_ipcFolder;
    std::unique_ptr<QTemporaryDir> m_programFolder;
    QProcess m_relay;
};

void TestInstallRelay::initTestCase()
{
    // The launcher's marker name is fixed; a private key folder keeps this run's marker its own.
    m_ipcFolder = std::make_unique<PrivateIpcFolder>();
    QVERIFY(m_ipcFolder->isValid());
}

void TestInstallRelay::init()
{
    m_programFolder = std::make_unique<QTemporaryDir>();
    QVERIFY(m_programFolder->isValid());
}

void TestInstallRelay::writeInstaller()
{
    QFile installer(m_programFolder->filePath(QStringLiteral("update.exe")));
    QVERIFY(installer.open(QIODevice::WriteOnly));
    QVERIFY(installer.write(recordingInstaller) > 0);
    installer.close();
    QVERIFY(installer.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestInstallRelay::startRelay()
{
    m_relay.setWorkingDirectory(m_programFolder->path());
    m_relay.setProcessChannelMode(QProcess::ForwardedChannels);
    m_relay.start(QStringLiteral(INSTALL_RELAY), QStringList());
    QVERIFY(m_relay.waitForStarted(timeoutMs));
}

void TestInstallRelay::verifyInstallerRanSilently(qint64 notBeforeNs)
{
    QVERIFY(m_relay.waitForFinished(timeoutMs));
    QCOMPARE(m_relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_relay.exitCode(), 0);

    const QString recordFile = m_programFolder->filePath(QStringLiteral("record"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordFile), timeoutMs);
    InstallerRecord record;
    QVERIFY(readRecord(recordFile, record));
    const QString folder = QFileInfo(m_programFolder->path()).canonicalFilePath();
    QCOMPARE(record.path, folder + QStringLiteral("/update.exe"));
    QCOMPARE(record.arguments, QStringList{QStringLiteral("/VERYSILENT")});
    QCOMPARE(record.workingDirectory, folder);
    QVERIFY2(record.startedNs >= notBeforeNs,
             qPrintable(QStringLiteral("installer started %1 ns before the main program ended")
                            .arg(notBeforeNs - record.startedNs)));
}

void TestInstallRelay::runsTheInstallerAtOnceWhenTheMainProgramIsGone()
{
    writeInstaller();
    const qint64 beforeNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    startRelay();
    verifyInstallerRanSilently(beforeNs);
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

    QTRY_VERIFY_WITH_TIMEOUT(isPausing(m_relay.processId()), timeoutMs);
    // A few more looks, each finding the main program still there.
    const qint64 switches = voluntarySwitches(m_relay.processId());
    QVERIFY(switches >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(voluntarySwitches(m_relay.processId()) >= switches + 3, timeoutMs);
    QCOMPARE(m_relay.state(), QProcess::Running);
    QVERIFY(!QFile::exists(m_programFolder->filePath(QStringLiteral("record"))));

    const qint64 endNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    QVERIFY(killed ? mainProgram.crash() : mainProgram.quit());
    verifyInstallerRanSilently(endNs);
    if (killed)
        removeSemaphoresLeftByKilledProcesses(mainProgramWord);
}

void TestInstallRelay::endsWithZeroWhenTheInstallerIsMissing()
{
    startRelay();
    QVERIFY(m_relay.waitForFinished(timeoutMs));
    QCOMPARE(m_relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_relay.exitCode(), 0);
    QCOMPARE(QDir(m_programFolder->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList());
}

QTEST_GUILESS_MAIN(TestInstallRelay)
#include "test_install_relay.moc"
