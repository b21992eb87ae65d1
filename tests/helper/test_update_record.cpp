// The install's record, as the next helper reads it: an install whose job died (the job was
// killed, the machine went down) reads as failed; one whose job still holds the lock runs.

#include "update_record.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using korvane::helper::UpdateRecord;

class TestUpdateRecord : public QObject
{
    Q_OBJECT

private slots:
    void readsHowTheInstallStands_data();
    void readsHowTheInstallStands();
};

void TestUpdateRecord::readsHowTheInstallStands_data()
{
    // written is -1 for no record at all; otherwise it is a State written before the read.
    QTest::addColumn<int>("written");
    QTest::addColumn<bool>("jobHoldsTheLock");
    QTest::addColumn<int>("read");
    QTest::addColumn<QString>("reason");
    using State = UpdateRecord::State;
    QTest::newRow("nothing on record") << -1 << false << int(State::None) << "";
    QTest::newRow("installing, the job runs")
        << int(State::Installing) << true << int(State::Installing) << "";
    // A record left at Installing while no process holds the lock reads back as Failed, with the
    // interruption reason.
    QTest::newRow("installing, the job is gone")
        << int(State::Installing) << false << int(State::Failed)
        << "The install was interrupted before it ended";
    QTest::newRow("installed") << int(State::Installed) << false << int(State::Installed) << "";
    // A failed record keeps the reason it was written with, here "apt-get".
    QTest::newRow("failed") << int(State::Failed) << false << int(State::Failed) << "apt-get";
}

void TestUpdateRecord::readsHowTheInstallStands()
{
    QFETCH(int, written);
    QFETCH(bool, jobHoldsTheLock);
    QFETCH(int, read);
    QFETCH(QString, reason);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (written >= 0) {
        UpdateRecord record;
        record.state = UpdateRecord::State(written);
        record.version = QStringLiteral("1.2.4");
        // Only a failed record is given a reason, which matches the expected reason column.
        record.reason =
            written == int(UpdateRecord::State::Failed) ? QStringLiteral("apt-get") : QString();
        QVERIFY(record.write(folder.path()));
    }
    // The lock file is opened in every row, so it exists in both cases and only the flock tells
    // them apart.
    const int lock = ::open(QFile::encodeName(UpdateRecord::lockPath(folder.path())).constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(lock >= 0);
    if (jobHoldsTheLock)
        QCOMPARE(::flock(lock, LOCK_EX | LOCK_NB), 0);
    QCOMPARE(UpdateRecord::jobRuns(folder.path()), jobHoldsTheLock);
    // Read while the lock is still held; closing the descriptor below releases it.
    const UpdateRecord record = UpdateRecord::read(folder.path());
    ::close(lock);
    QCOMPARE(int(record.state), read);
    QCOMPARE(record.reason, reason);
    if (written >= 0)
        QCOMPARE(record.version, QStringLiteral("1.2.4"));
}

QTEST_GUILESS_MAIN(TestUpdateRecord)
#include "test_update_record.moc"
