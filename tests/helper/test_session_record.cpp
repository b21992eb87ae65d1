// The helper's record of what it changed for its client: what one helper writes, the next one
// reads back after a crash; a damaged or foreign file reads as nothing to undo.

#include "os/helper/helper_protocol.h"
#include "session_record.h"
#include "support/log_capture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using korvane::helper::SessionRecord;
using korvane::os::RouteRow;

namespace {

// An empty gateway gives a default QHostAddress, which is how an on-link row is written.
RouteRow route(const QString& destination, int prefix, const QString& gateway, quint32 index)
{
    RouteRow row;
    row.destination = QHostAddress(destination);
    row.prefixLength = prefix;
    row.gateway = gateway.isEmpty() ? QHostAddress() : QHostAddress(gateway);
    row.interfaceIndex = index;
    return row;
}

} // namespace

// Every test writes its own file name inside one temporary folder, which is removed with the test
// object.
class TestSessionRecord : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;

    // The name may include a folder: "state/session.json" is not there yet, so the round trip also
    // needs SessionRecord to create its folder.
    QString path(const QString& name) const { return m_folder.filePath(name); }

private slots:
    void theNextHelperReadsWhatWasRecorded_data()
    {
        // Rows with empty lists check that nothing becomes something. 0xffffffff checks that the
        // largest quint32 interface index survives the file.
        QTest::addColumn<QVector<RouteRow>>("routes");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QStringList>("devices");
        QTest::newRow("IPv4 halves on-link")
            << QVector<RouteRow>{route("0.0.0.0", 1, "", 7), route("128.0.0.0", 1, "", 7)}
            << QStringList() << QStringList{"korvtun0"};
        QTest::newRow("IPv6 via a gateway, the largest index")
            << QVector<RouteRow>{route("8000::", 1, "fd00::1", 0xffffffffu)} << QStringList()
            << QStringList();
        QTest::newRow("dial-up entries only")
            << QVector<RouteRow>() << QStringList{"korvane-KORVANE", "korvane-other"}
            << QStringList();
        QTest::newRow("everything")
            << QVector<RouteRow>{route("::", 1, "", 12)} << QStringList{"korvane-KORVANE"}
            << QStringList{"korvtun0", "korvtun1"};
    }

    void theNextHelperReadsWhatWasRecorded()
    {
        QFETCH(QVector<RouteRow>, routes);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, devices);
        const QString file = path(QStringLiteral("state/session.json"));
        {
            // Scoped so that this record is destroyed before the next one opens the same file, as
            // one helper ending before another starts.
            SessionRecord record(file);
            for (const RouteRow& row : routes)
                record.addRoute(row);
            for (const QString& entry : entries)
                record.addEntry(entry);
            for (const QString& device : devices)
                record.addDevice(device);
        }
        // A helper killed here leaves the file; the next one starts from it.
        SessionRecord next(file);
        QCOMPARE(next.routes(), routes);
        QCOMPARE(next.entries(), entries);
        QCOMPARE(next.devices(), devices);
        next.clear();
        QVERIFY(!QFile::exists(file));
        // A record opened on the now missing file reads as empty.
        QVERIFY(SessionRecord(file).routes().isEmpty());
    }

    void eachThingIsRecordedOnceAndRemovedWhenUndone()
    {
        const QString file = path(QStringLiteral("once.json"));
        SessionRecord record(file);
        const RouteRow half = route("0.0.0.0", 1, "", 7);
        record.addRoute(half);
        // Adding the same row twice keeps one; the counts of 1 below prove it.
        record.addRoute(half);
        record.addEntry(QStringLiteral("korvane-KORVANE"));
        record.addEntry(QStringLiteral("korvane-KORVANE"));
        record.addDevice(QStringLiteral("korvtun0"));
        QCOMPARE(record.routes().size(), 1);
        QCOMPARE(record.entries().size(), 1);
        record.removeRoute(half);
        record.removeEntry(QStringLiteral("korvane-KORVANE"));
        // The device is still on record, so the file must stay.
        QVERIFY(QFile::exists(file));
        // Nothing left to undo: no file is left for the next helper either.
        record.removeDevice(QStringLiteral("korvtun0"));
        QVERIFY(!QFile::exists(file));
        // Removing what is not on record changes nothing.
        record.removeDevice(QStringLiteral("korvtun9"));
        QVERIFY(!QFile::exists(file));
    }

    void aDamagedRecordReadsAsNothingToUndo_data()
    {
        // Each row gives the expected number of routes and the expected entries; devices are
        // checked for emptiness in every row.
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("routes");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("empty") << QByteArray() << 0 << QStringList();
        QTest::newRow("not JSON") << QByteArray("\x01\x02garbage{") << 0 << QStringList();
        QTest::newRow("cut off mid-write")
            << QByteArray(R"({"routes":[{"destination":"0.0.0.0","prefix":1)") << 0
            << QStringList();
        QTest::newRow("an array, not a record")
            << QByteArray(R"(["korvane-x"])") << 0 << QStringList();
        QTest::newRow("fields of the wrong type")
            << QByteArray(R"({"routes":"0.0.0.0/1","entries":{"a":1},"devices":7})") << 0
            << QStringList();
        QTest::newRow("a route that is no address is dropped, the rest kept")
            << QByteArray(R"({"routes":[{"destination":"no address","prefix":1},)"
                          R"({"destination":"128.0.0.0","prefix":1,"interface":3}],)"
                          R"("entries":["korvane-KORVANE","",5]})")
            << 1 << QStringList{"korvane-KORVANE"};
        // This is valid JSON, yet the expected result is nothing at all: the whole file is refused
        // for its size of over 300 KiB, not just the long entry.
        QTest::newRow("larger than any record of ours")
            << QByteArray(R"({"entries":["korvane-)") + QByteArray(300 * 1024, 'x') +
                   QByteArray(R"("]})")
            << 0 << QStringList();
    }

    void aDamagedRecordReadsAsNothingToUndo()
    {
        QFETCH(QByteArray, content);
        // Named after the row's tag, so each row writes its own file.
        const QString file = path(QString::fromLatin1(QTest::currentDataTag()));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
        out.close();
        // Const: reading alone must give the result, with no later call to correct it.
        const SessionRecord record(file);
        QTEST(int(record.routes().size()), "routes");
        QTEST(record.entries(), "entries");
        QVERIFY(record.devices().isEmpty());
    }

    void aRecordThatCannotBeWrittenIsSaidAndKeptInMemory()
    {
        korvane::test::LogCapture log;
        // A folder that cannot be made: its parent is a file.
        SessionRecord record(QStringLiteral("/dev/null/korvane/session.json"));
        record.addDevice(QStringLiteral("korvtun0"));
        // The device is still held in memory although nothing reached disk, and the single add
        // logs exactly one warning.
        QCOMPARE(record.devices(), QStringList{"korvtun0"});
        QCOMPARE(log.count(QtWarningMsg, QStringLiteral("cannot be written")), 1);
    }
};

QTEST_GUILESS_MAIN(TestSessionRecord)
#include "test_session_record.moc"
