/*
 * Drives ServerApi's flag picture fetching and its FlagStore disk folder against a local HTTP
 * service (service_) that records each requested path and can be told to answer a path badly.
 * Pictures are held in a memory cache shared by every ServerApi in the process and, once
 * setFlagFolder is given, in files that outlast resetSharedCaches. newRun therefore clears memory
 * and leaves the folder. init resets both the cache and the service before each test, so
 * flagRequests counts from zero. The tests check that a picture is asked for once, that failures
 * are not kept, that unfit stored files are fetched again, that malformed codes never reach the
 * network, and that many threads agree on each picture.
 */
#include "flag_store.h"
#include "server_api.h"
#include "support/stand_in_service.h"

#include <QtTest>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <vector>

using korvane::FlagStore;
using korvane::ServerApi;
using korvane::test::StandInService;

namespace {
// Every good picture starts with the PNG file signature; a body of these bytes alone passes that
// test yet is no whole picture.
const QByteArray PNG_SIGNATURE = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
// Six codes in two sizes give the twelve pictures the concurrent test expects; "GB" sends one code
// in capitals.
const QStringList CODES = {"de", "nl", "us", "jp", "fr", "GB"};
// Sixteen workers each asking for all twelve pictures give at most 16 × 12 = 192 requests if no
// fetch is shared.
constexpr int THREADS = 16;

/// Spoils the stored file at the path, given the picture it held and a second, other picture.
using Damage =
    std::function<bool(const QString& path, const QByteArray& picture, const QByteArray& other)>;

// Removing first means a link or pipe left at the path is replaced by a plain file instead of
// being written through; the result is true only when every byte was written.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile::remove(path);
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Builds a Damage that rewrites the file with change applied to the picture it held, ignoring the
// second picture.
Damage overwrite(std::function<QByteArray(QByteArray)> change)
{
    return [change](const QString& path, const QByteArray& picture, const QByteArray&) {
        return writeFile(path, change(picture));
    };
}

/// What a new run of the program starts from: nothing in memory, the folder kept on disk.
void newRun()
{
    ServerApi::resetSharedCaches();
}

// Sets the modification time to days from now, into the past when negative; the file is opened
// first because setFileTime works on an open file.
Damage dated(int days)
{
    return [days](const QString& path, const QByteArray&, const QByteArray&) {
        QFile file(path);
        return file.open(QIODevice::ReadWrite) &&
               file.setFileTime(QDateTime::currentDateTime().addDays(days),
                                QFileDevice::FileModificationTime);
    };
}
} // namespace

// Lets Damage values sit in a QTest data column.
Q_DECLARE_METATYPE(Damage)

class TestFlagCache : public QObject
{
    Q_OBJECT

    StandInService service_;

    // Counts only /flags/ paths, so any other request the API makes is not taken for a picture
    // fetch.
    int flagRequests() const
    {
        int count = 0;
        for (const QString& path : service_.requestedPaths())
            count += path.startsWith("/flags/") ? 1 : 0;
        return count;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(service_.start(), qPrintable(service_.errorString()));
        service_.exportEnvironment();
    }

    // Also drops any reply override left by an earlier test, so one test's failing path cannot
    // spoil the next.
    void init()
    {
        ServerApi::resetSharedCaches();
        QVERIFY(service_.reset());
    }

    void pictureIsFetchedOnce()
    {
        ServerApi api;
        const QByteArray first = api.receiveFlagPicture("de", FlagPictureSize::Small);
        QVERIFY(first.startsWith(PNG_SIGNATURE));
        // The cache is shared by every client of the process.
        ServerApi other;
        QCOMPARE(other.receiveFlagPicture("de", FlagPictureSize::Small), first);
        QVERIFY(api.receiveFlagPicture("de", FlagPictureSize::Big) != first);
        // Small maps to 60x45 and Big to 640x480. Only two requests are recorded because the
        // second client was served from the shared cache.
        QCOMPARE(service_.requestedPaths(),
                 QStringList({"/flags/60x45/de.png", "/flags/640x480/de.png"}));
    }

    void failedFetchIsTriedAgain_data()
    {
        QTest::addColumn<QJsonObject>("failure");
        QTest::newRow("not found") << QJsonObject{{"status", 404}, {"body", R"({"error":"x"})"}};
        QTest::newRow("not a picture") << QJsonObject{{"status", 200}, {"body", "GIF89a..."}};
        QTest::newRow("empty") << QJsonObject{{"status", 200}, {"body", ""}};
        // A picture body is not enough: a non-200 status still counts as a failure.
        QTest::newRow("server error with picture")
            << QJsonObject{{"status", 500}, {"body_base64", QString(PNG_SIGNATURE.toBase64())}};
        QTest::newRow("cut picture")
            << QJsonObject{{"status", 200}, {"body_base64", QString(PNG_SIGNATURE.toBase64())}};
        // "never answers" ends through the 300 ms timeout set below, not through the service.
        QTest::newRow("closed") << QJsonObject{{"close", true}};
        QTest::newRow("never answers") << QJsonObject{{"hang", true}};
    }
    void failedFetchIsTriedAgain()
    {
        QFETCH(QJsonObject, failure);
        QVERIFY(service_.overrideReply("/flags/60x45/nl.png", failure));
        QTemporaryDir folder;
        ServerApi api;
        api.setFlagFolder(folder.path());
        api.setTimeout(300);
        QVERIFY(api.receiveFlagPicture("nl", FlagPictureSize::Small).isEmpty());
        // A failed fetch writes nothing to the folder.
        QVERIFY(QDir(folder.path()).isEmpty());
        QVERIFY(service_.control({{"clear_override", QJsonArray{"/flags/60x45/nl.png"}}}));
        const int asked = flagRequests();
        api.setTimeout(ServerApi::DEFAULT_TIMEOUT);
        QVERIFY(api.receiveFlagPicture("nl", FlagPictureSize::Small).startsWith(PNG_SIGNATURE));
        // Exactly one new request shows the earlier failure was not remembered as an answer.
        QCOMPARE(flagRequests(), asked + 1);
    }

    // A picture fetched for the window is stored as well, off the window's thread.
    void fetchedForTheWindowServesTheNextRun()
    {
        QTemporaryDir folder;
        QByteArray fetched;
        {
            ServerApi first;
            first.setFlagFolder(folder.path());
            first.receiveFlagPictureAsync(
                "de", FlagPictureSize::Small,
                [&fetched](const QByteArray& picture) { fetched = picture; });
            // The store happens off the window's thread, so the file is awaited separately from
            // the callback's result.
            QTRY_VERIFY_WITH_TIMEOUT(fetched.startsWith(PNG_SIGNATURE), 20000);
            QTRY_COMPARE_WITH_TIMEOUT(QDir(folder.path()).entryList(QDir::Files).size(), 1, 20000);
        }
        newRun();
        ServerApi second;
        second.setFlagFolder(folder.path());
        QCOMPARE(second.storedFlagPicture("de", FlagPictureSize::Small), fetched);
        // One request in all: the second run read the picture from disk.
        QCOMPARE(flagRequests(), 1);
    }

    void storedPicturesServeTheNextRun()
    {
        QTemporaryDir folder;
        ServerApi first;
        first.setFlagFolder(folder.path());
        const QByteArray small = first.receiveFlagPicture("de", FlagPictureSize::Small);
        const QByteArray big = first.receiveFlagPicture("de", FlagPictureSize::Big);
        QVERIFY(small.startsWith(PNG_SIGNATURE) && big.startsWith(PNG_SIGNATURE));
        QCOMPARE(flagRequests(), 2);
        // One file per size of the same flag.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files).size(), 2);

        newRun();
        ServerApi second;
        second.setFlagFolder(folder.path());
        QCOMPARE(second.receiveFlagPicture("de", FlagPictureSize::Small), small);
        QCOMPARE(second.receiveFlagPicture("de", FlagPictureSize::Big), big);
        QCOMPARE(flagRequests(), 2);
    }

    void unfitStoredFileIsFetchedAgain_data()
    {
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("empty") << overwrite([](QByteArray) { return QByteArray(); }) << true;
        QTest::newRow("cut") << overwrite([](QByteArray p) { return p.left(p.size() / 2); })
                             << true;
        QTest::newRow("no end chunk")
            << overwrite([](QByteArray p) { return p.chopped(12); }) << true;
        QTest::newRow("altered byte") << overwrite([](QByteArray p) {
            // Flips one bit twenty bytes from the end, leaving the signature, the length and the
            // last twelve bytes as they were, so only a check of the content can tell.
            p[p.size() - 20] = char(p[p.size() - 20] ^ 0x40);
            return p;
        }) << true;
        QTest::newRow("bytes after the end")
            << overwrite([](QByteArray p) { return p + "x"; }) << true;
        QTest::newRow("not a picture")
            << overwrite([](QByteArray) { return QByteArray("GIF89a\x01\x00"); }) << true;
        QTest::newRow("too big") << overwrite([](QByteArray p) {
            // Appending MAX_FILE_BYTES zero bytes puts the file over the limit whatever the
            // picture's own size.
            return p + QByteArray(int(FlagStore::MAX_FILE_BYTES), '\0');
        }) << true;
        // One day past MAX_AGE_DAYS; the next row shows a time in the future is refused too.
        QTest::newRow("old") << dated(-FlagStore::MAX_AGE_DAYS - 1) << true;
        QTest::newRow("dated ahead") << dated(2) << true;
        // Another flag behind a link would show the wrong country; its target stays as it is.
        QTest::newRow("link to another picture")
            << Damage([](const QString& path, const QByteArray&, const QByteArray& other) {
                   const QString target = path + QStringLiteral(".elsewhere");
                   return writeFile(target, other) && QFile::remove(path) &&
                          QFile::link(target, path);
               })
            << true;
        // A read of a pipe would wait for a writer that never comes.
        QTest::newRow("pipe") << Damage([](const QString& path, const QByteArray&,
                                           const QByteArray&) {
            return QFile::remove(path) && ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        }) << true;
        QTest::newRow("folder") << Damage([](const QString& path, const QByteArray&,
                                             const QByteArray&) {
            // A folder at the path cannot be swapped for a file, so replaced is false, yet the
            // picture is still fetched and returned.
            return QFile::remove(path) && QDir().mkdir(path);
        }) << false;
    }
    void unfitStoredFileIsFetchedAgain()
    {
        QFETCH(Damage, damage);
        QFETCH(bool, replaced);
        QTemporaryDir folder;
        const QString address = service_.apiUrl() + QStringLiteral("/flags/60x45/de.png");
        // fileFor on the full address gives exactly the file the store uses, so the damage lands
        // where the next run will look.
        const QString path = FlagStore(folder.path()).fileFor(address);
        QByteArray picture, other;
        {
            ServerApi first;
            first.setFlagFolder(folder.path());
            picture = first.receiveFlagPicture("de", FlagPictureSize::Small);
            // A second flag of the same size, which the link row stores elsewhere and points the
            // path at.
            other = first.receiveFlagPicture("nl", FlagPictureSize::Small);
        }
        QVERIFY(picture.startsWith(PNG_SIGNATURE) && other != picture);
        QVERIFY(QFileInfo(path).isFile());
        QVERIFY(damage(path, picture, other));

        newRun();
        const int asked = flagRequests();
        ServerApi next;
        next.setFlagFolder(folder.path());
        QCOMPARE(next.receiveFlagPicture("de", FlagPictureSize::Small), picture);
        QCOMPARE(flagRequests(), asked + 1);
        const QFileInfo stored(path);
        // Replaced means a plain file, not a link, now sits at the path.
        QCOMPARE(stored.isFile() && !stored.isSymLink(), replaced);
        if (replaced) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), picture);
        }
        QFile elsewhere(path + QStringLiteral(".elsewhere"));
        // The link's target, when one was made, must still hold the other picture untouched.
        if (elsewhere.exists()) {
            QVERIFY(elsewhere.open(QIODevice::ReadOnly));
            QCOMPARE(elsewhere.readAll(), other);
        }
    }

    void folderThatCannotBeMadeOnlyCostsTheStore()
    {
        QTemporaryDir home;
        // A plain file named "file" makes the folder file/flags impossible to create; the second
        // call is then served from memory, so one request.
        QVERIFY(writeFile(home.filePath("file"), "x"));
        ServerApi api;
        api.setFlagFolder(home.filePath("file/flags"));
        QVERIFY(api.receiveFlagPicture("de", FlagPictureSize::Small).startsWith(PNG_SIGNATURE));
        QVERIFY(api.receiveFlagPicture("de", FlagPictureSize::Small).startsWith(PNG_SIGNATURE));
        QCOMPARE(flagRequests(), 1);
    }

    void codeOutsideTheFormIsNotFetched_data()
    {
        QTest::addColumn<QString>("code");
        // Empty, one or four letters, path pieces, digits, a query and a non-ASCII letter; none of
        // these may be sent.
        for (const char* code : {"", "d", "abcd", "../x", "d1", "de/../../user", "de?x=1", "é"})
            QTest::newRow(code) << QString::fromUtf8(code);
    }
    void codeOutsideTheFormIsNotFetched()
    {
        QFETCH(QString, code);
        ServerApi api;
        QVERIFY(api.receiveFlagPicture(code, FlagPictureSize::Small).isEmpty());
        // requests() counts every path, not only flags, so no request of any kind may have been
        // made.
        QCOMPARE(service_.requests().size(), 0);
    }

    void concurrentFetches()
    {
        QTemporaryDir folder;
        ServerApi api;
        api.setFlagFolder(folder.path());
        // Plain threads: their start and join are synchronisation ThreadSanitizer can see.
        std::vector<QVector<QByteArray>> results(THREADS);
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; ++t) {
            // Each worker appends only to results[t], so the vectors need no lock while api is
            // shared.
            workers.emplace_back([&api, &results, t] {
                // Each worker walks the codes from a different start, both sizes.
                for (int i = 0; i < CODES.size() * 2; ++i) {
                    // Worker t starts at index t: for t = 13 and i = 0, index 13 % 12 = 1 gives
                    // CODES[0], "de", Big; even indexes are Small.
                    const int index = (t + i) % (CODES.size() * 2);
                    const auto size = index % 2 ? FlagPictureSize::Big : FlagPictureSize::Small;
                    results[t].append(api.receiveFlagPicture(CODES[index / 2], size));
                }
            });
        }
        for (std::thread& worker : workers)
            worker.join();
        QMap<QString, QByteArray> seen;
        for (int t = 0; t < THREADS; ++t) {
            const QVector<QByteArray>& pictures = results[t];
            for (int i = 0; i < pictures.size(); ++i) {
                // Recomputes the worker's index to know which picture result i should be.
                const int index = (t + i) % (CODES.size() * 2);
                // The code plus 0 or 1 for the size, for example "de1" for the big German flag.
                const QString key = CODES[index / 2] + QString::number(index % 2);
                QVERIFY(pictures[i].startsWith(PNG_SIGNATURE));
                if (seen.contains(key))
                    QCOMPARE(pictures[i], seen[key]);
                seen.insert(key, pictures[i]);
            }
        }
        QCOMPARE(seen.size(), CODES.size() * 2);
        const int fetched = flagRequests();
        // At least one request per picture, and at most one per thread per picture.
        QVERIFY2(fetched >= CODES.size() * 2 && fetched <= THREADS * CODES.size() * 2,
                 qPrintable(QString::number(fetched)));
        // Everything is stored now: another round makes no request.
        for (const QString& code : CODES)
            QVERIFY(!api.receiveFlagPicture(code, FlagPictureSize::Small).isEmpty());
        QCOMPARE(flagRequests(), fetched);
        // Files written by several threads at once hold whole pictures for the next run.
        newRun();
        ServerApi next;
        next.setFlagFolder(folder.path());
        // After newRun each picture is read back from disk and must equal what the threads saw,
        // with no new request.
        for (int index = 0; index < CODES.size() * 2; ++index) {
            const auto size = index % 2 ? FlagPictureSize::Big : FlagPictureSize::Small;
            QCOMPARE(next.receiveFlagPicture(CODES[index / 2], size),
                     seen[CODES[index / 2] + QString::number(index % 2)]);
        }
        QCOMPARE(flagRequests(), fetched);
    }
};

QTEST_GUILESS_MAIN(TestFlagCache)
#include "test_flag_cache.moc"
