// The OpenVPN client's process never outlives the program: a bound child ends with its parent,
// and a child that a killed run left behind is found by its record and stopped, while a child
// whose holder still runs, or a process that merely took over its pid, is left alone.

#include "os/linux/child_process.h"
#include "support/process_facts.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

using korvane::os::ChildRecord;
using korvane::test::processRuns;

namespace {

const int STOP_GRACE_MS = 500;

/// The helper process and the child it started and recorded.
struct Holder
{
    QProcess process;
    qint64 child = 0;

    bool start(const QString& mode, const QString& record)
    {
        process.start(QStringLiteral(CHILD_HOLDER), {mode, record});
        if (!process.waitForStarted(5000) || !process.waitForReadyRead(5000))
            return false;
        child = process.readLine().trimmed().toLongLong();
        return processRuns(child);
    }
    void kill()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(5000);
    }
    ~Holder()
    {
        if (process.state() != QProcess::NotRunning)
            kill();
        if (processRuns(child))
            ::kill(pid_t(child), SIGKILL);
    }
};

} // namespace

class TestChildProcess : public QObject
{
    Q_OBJECT

private slots:
    void boundChildEndsWithItsParent();
    void leftoverChild_data();
    void leftoverChild();
};

void TestChildProcess::boundChildEndsWithItsParent()
{
    QTemporaryDir dir;
    Holder holder;
    QVERIFY(holder.start(QStringLiteral("bound"), dir.filePath(QStringLiteral("record.json"))));
    holder.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!processRuns(holder.child), 2000);
}

void TestChildProcess::leftoverChild_data()
{
    QTest::addColumn<bool>("holderKilled");
    QTest::addColumn<bool>("childEndedFirst");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("recordKept");
    QTest::newRow("holder killed: its child is stopped") << true << false << true << false;
    QTest::newRow("holder still runs: its child is left") << false << false << false << true;
    QTest::newRow("child already gone: nothing is stopped") << true << true << false << false;
}

void TestChildProcess::leftoverChild()
{
    QFETCH(bool, holderKilled);
    QFETCH(bool, childEndedFirst);
    QFETCH(bool, stopped);
    QFETCH(bool, recordKept);
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("KORVANE/record.json"));
    Holder holder;
    QVERIFY(holder.start(QStringLiteral("free"), record));
    if (holderKilled)
        holder.kill();
    if (childEndedFirst) {
        ::kill(pid_t(holder.child), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(holder.child), 2000);
    }
    QVERIFY(processRuns(holder.child) != childEndedFirst);

    QCOMPARE(ChildRecord(record).stopLeftover(STOP_GRACE_MS), stopped);
    QCOMPARE(QFile::exists(record), recordKept);
    QCOMPARE(processRuns(holder.child), !stopped && !childEndedFirst);
}

QTEST_GUILESS_MAIN(TestChildProcess)
#include "test_child_process.moc"
