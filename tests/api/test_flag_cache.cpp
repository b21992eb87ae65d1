/*
 * Tests the process-wide flag picture cache of ServerApi against a local test service that logs
 * the paths it is asked for. init() clears the shared caches and resets the service before each
 * test, so request counts start from zero. The tests check four things: a picture is fetched once
 * per code and size across clients, every kind of failed fetch is left uncached and is fetched
 * again, codes outside the accepted form make no request, and sixteen threads fetching at once get
 * identical pictures within bounded requests.
 */
#include "server_api.h"
#include "support/stand_in_service.h"

#include <QtTest>
#include <thread>
#include <vector>

using korvane::ServerApi;
using korvane::test::StandInService;

namespace {
// The PNG file signature; the tests recognise a picture by these opening bytes.
const QByteArray PNG_SIGNATURE = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
// "GB" is upper case, and the concurrent test expects a picture for it like the others.
const QStringList CODES = {"de", "nl", "us", "jp", "fr", "GB"};
constexpr int THREADS = 16;
} // namespace

class TestFlagCache : public QObject
{
    Q_OBJECT

    StandInService service_;

    // Only /flags/ paths are counted, so other requests the client makes do not count.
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
        // The big picture differs from the small one; the logged paths show exactly two fetches,
        // so the second client made no request.
        QVERIFY(api.receiveFlagPicture("de", FlagPictureSize::Big) != first);
        QCOMPARE(service_.requestedPaths(),
                 QStringList({"/flags/60x45/de.png", "/flags/640x480/de.png"}));
    }

    void failedFetchIsTriedAgain_data()
    {
        QTest::addColumn<QJsonObject>("failure");
        QTest::newRow("not found") << QJsonObject{{"status", 404}, {"body", R"({"error":"x"})"}};
        QTest::newRow("not a picture") << QJsonObject{{"status", 200}, {"body", "GIF89a..."}};
        QTest::newRow("empty") << QJsonObject{{"status", 200}, {"body", ""}};
        // Even a body that is a PNG must not be stored when the status is an error.
        QTest::newRow("server error with picture")
            << QJsonObject{{"status", 500}, {"body_base64", QString(PNG_SIGNATURE.toBase64())}};
        QTest::newRow("closed") << QJsonObject{{"close", true}};
        // The 300 ms timeout set below bounds the wait for this case.
        QTest::newRow("never answers") << QJsonObject{{"hang", true}};
    }
    void failedFetchIsTriedAgain()
    {
        QFETCH(QJsonObject, failure);
        QVERIFY(service_.overrideReply("/flags/60x45/nl.png", failure));
        ServerApi api;
        api.setTimeout(300);
        QVERIFY(api.receiveFlagPicture("nl", FlagPictureSize::Small).isEmpty());
        QVERIFY(service_.control({{"clear_override", QJsonArray{"/flags/60x45/nl.png"}}}));
        // Counted once the override is cleared: the next fetch must make exactly one new request,
        // which shows that the failure was not cached.
        const int asked = flagRequests();
        api.setTimeout(ServerApi::DEFAULT_TIMEOUT);
        QVERIFY(api.receiveFlagPicture("nl", FlagPictureSize::Small).startsWith(PNG_SIGNATURE));
        QCOMPARE(flagRequests(), asked + 1);
    }

    void codeOutsideTheFormIsNotFetched_data()
    {
        QTest::addColumn<QString>("code");
        // Empty, one and four characters, path parts, a digit, a query and a non-ASCII letter;
        // none may reach the service, not even as a request of another kind.
        for (const char* code : {"", "d", "abcd", "../x", "d1", "de/../../user", "de?x=1", "é"})
            QTest::newRow(code) << QString::fromUtf8(code);
    }
    void codeOutsideTheFormIsNotFetched()
    {
        QFETCH(QString, code);
        ServerApi api;
        QVERIFY(api.receiveFlagPicture(code, FlagPictureSize::Small).isEmpty());
        QCOMPARE(service_.requests().size(), 0);
    }

    void concurrentFetches()
    {
        ServerApi api;
        // Plain threads: their start and join are synchronisation ThreadSanitizer can see.
        std::vector<QVector<QByteArray>> results(THREADS);
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; ++t) {
            workers.emplace_back([&api, &results, t] {
                // Each worker walks the codes from a different start, both sizes.
                for (int i = 0; i < CODES.size() * 2; ++i) {
                    // Index runs over 0 to 11, shifted by t; even is small, odd is big, and the
                    // code is index/2; t=3, i=0 gives index 3, so "nl" at big size.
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
                const int index = (t + i) % (CODES.size() * 2);
                // The code plus its size digit, for example "nl1".
                const QString key = CODES[index / 2] + QString::number(index % 2);
                QVERIFY(pictures[i].startsWith(PNG_SIGNATURE));
                if (seen.contains(key))
                    QCOMPARE(pictures[i], seen[key]);
                seen.insert(key, pictures[i]);
            }
        }
        // All 12 code and size pairs were seen.
        QCOMPARE(seen.size(), CODES.size() * 2);
        const int fetched = flagRequests();
        // At least one fetch per pair (12) and at most one per call (16 × 12 = 192), since
        // concurrent misses may each fetch.
        QVERIFY2(fetched >= CODES.size() * 2 && fetched <= THREADS * CODES.size() * 2,
                 qPrintable(QString::number(fetched)));
        // Everything is stored now: another round makes no request.
        for (const QString& code : CODES)
            QVERIFY(!api.receiveFlagPicture(code, FlagPictureSize::Small).isEmpty());
        QCOMPARE(flagRequests(), fetched);
    }
};

QTEST_GUILESS_MAIN(TestFlagCache)
#include "test_flag_cache.moc"
