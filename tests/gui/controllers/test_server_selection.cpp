// The server-selection controller: the list building, the flags at hand and fetched, the best
// server and the next server.

#include "controllers/server_selection_controller.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/gui_test_main.h"
#include "support/gui/modal_box_answerer.h"

#include <QSet>

using korvane::test::DesktopFixture;
using korvane::test::ModalBoxAnswerer;

namespace {

/// A country code of three letters for index i ("qaa", "qab", ...).
QString codeFor(int i)
{
    // The first letter is 'a' + i / 26 and the second 'a' + i % 26, so i = 1 gives "qab" and i =
    // 27 gives "qbb". Codes are distinct for i from 0 to 675.
    return QStringLiteral("q%1%2").arg(QChar('a' + i / 26)).arg(QChar('a' + i % 26));
}

/// n countries whose ids ascend while their names descend, each with servers out of name order.
ServerListGettingResult sampleList(int countries)
{
    // Country ids run from 1. Names are "Country" followed by countries - id, zero-padded to three
    // digits, so with 45 countries id 1 is "Country 044" and id 45 is "Country 000". The padding
    // keeps string order equal to numeric order, so ids ascend while names descend.
    ServerListGettingResult list;
    list.code = 0;
    for (int id = 1; id <= countries; ++id) {
        CountryInformation country;
        country.id = id;
        country.code = codeFor(id);
        country.name = QStringLiteral("Country %1").arg(countries - id, 3, 10, QLatin1Char('0'));
        country.available = true;
        list.countries.insert(id, country);
        list.countriesByCode.insert(country.code, country);
        QVector<VpnServerInformation> servers;
        // s counts down from 1 + id % 3 to 0, so each country gets two to four servers in
        // descending name order. For id 2 ("qac") the servers are "qac-3" down to "qac-0".
        for (int s = 1 + id % 3; s >= 0; --s) {
            VpnServerInformation server;
            server.countryId = id;
            server.available = true;
            // Loads stay within 0 to 99; for example id 2, s 3 gives (14 + 3) % 100 = 17.
            server.load = (id * 7 + s) % 100;
            server.name = QStringLiteral("%1-%2").arg(country.code).arg(s);
            server.host = QStringLiteral("127.0.9.%1").arg(s + 1);
            servers.append(server);
        }
        list.servers.insert(id, servers);
    }
    return list;
}

VpnServerInformation server(const QString& name, int load, bool available)
{
    VpnServerInformation s;
    s.name = name;
    s.load = load;
    s.available = available;
    return s;
}

} // namespace

class TestServerSelection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void makeServersDataKeepsEveryCountry_data();
    void makeServersDataKeepsEveryCountry();
    void buildingTakesOnlyTheFlagsAtHand();
    void fetchedFlagsArrive_data();
    void fetchedFlagsArrive();
    void bestServer_data();
    void bestServer();
    void loadingText_data();
    void loadingText();
    void nextServerWrapsAround();
    void countrySelection();
    void listsKeepTheWindowAlive();

private:
    DesktopFixture f;
};

void TestServerSelection::initTestCase()
{
    // A hung reply fails within seconds.
    f.serviceTimeoutMs = 3000;
    QVERIFY2(f.start(), qPrintable(f.service.errorString()));
}

void TestServerSelection::init()
{
    QVERIFY(f.renew());
}

void TestServerSelection::cleanup()
{
    f.release();
}

void TestServerSelection::makeServersDataKeepsEveryCountry_data()
{
    QTest::addColumn<int>("countries");
    QTest::newRow("none") << 0;
    QTest::newRow("one") << 1;
    QTest::newRow("45") << 45;
}

void TestServerSelection::makeServersDataKeepsEveryCountry()
{
    QFETCH(int, countries);
    // The small flag of every country is fetched first, so all flags are at hand when the list is
    // built.
    const ServerListGettingResult list = sampleList(countries);
    for (const CountryInformation& country : list.countries)
        QVERIFY(!f.facade->receiveFlagPicture(country.code, FlagPictureSize::Small).isEmpty());
    ServerSelectionController controller(*f.facade, f.viewManager);
    // The checks below require one entry per country with distinct ids, codes matching the source
    // list by id, names strictly ascending (so the build sorts by name, not id), servers sorted by
    // name and a 60x45 flag on each entry.
    const QVector<CountryPresentationData> built = controller.makeServersData(list);

    QCOMPARE(built.size(), countries);
    QSet<int> ids;
    for (int i = 0; i < built.size(); ++i) {
        const CountryPresentationData& data = built.at(i);
        ids.insert(data.country.id);
        QCOMPARE(data.country.code, list.countries.value(data.country.id).code);
        if (i > 0)
            QVERIFY(built.at(i - 1).country.name < data.country.name);
        QStringList expected;
        for (const VpnServerInformation& s : list.servers.value(data.country.id))
            expected << s.name;
        expected.sort();
        QStringList names;
        for (const VpnServerInformation& s : data.servers)
            names << s.name;
        QCOMPARE(names, expected);
        QCOMPARE(data.flag.size(), QSize(60, 45));
    }
    QCOMPARE(ids.size(), countries);
}

// The building asks the service for no flag: those at hand come with it, the others are
// fetched after it.
void TestServerSelection::buildingTakesOnlyTheFlagsAtHand()
{
    // Only the flag for codeFor(2) is fetched beforehand. After the log is cleared, the build
    // gives that country a flag, gives the other two null flags, and sends no request.
    const ServerListGettingResult list = sampleList(3);
    QVERIFY(!f.facade->receiveFlagPicture(codeFor(2), FlagPictureSize::Small).isEmpty());
    f.service.skipLoggedRequests();
    ServerSelectionController controller(*f.facade, f.viewManager);
    const QVector<CountryPresentationData> built = controller.makeServersData(list);

    QCOMPARE(built.size(), 3);
    for (const CountryPresentationData& data : built)
        QCOMPARE(data.flag.isNull(), data.country.code != codeFor(2));
    QCOMPARE(f.service.requestedPaths(), QStringList());
}

// A flag comes when its reply does, late or not; one the service does not have, or whose
// reply never comes within the client's bound, comes as none. Nothing waits for it meanwhile.
void TestServerSelection::fetchedFlagsArrive_data()
{
    // Rows override the flag reply for codeFor(1): delayed by 1000 ms, status 404, a body that is
    // not an image, or a hang. Only rows that deliver an actual image expect a flag.
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<bool>("arrives");
    QTest::newRow("at once") << QJsonObject{} << true;
    QTest::newRow("late") << QJsonObject{{"delay_ms", 1000}} << true;
    QTest::newRow("not found") << QJsonObject{{"status", 404}} << false;
    QTest::newRow("not a picture") << QJsonObject{{"body", "<html/>"}} << false;
    QTest::newRow("hangs past the client's bound") << QJsonObject{{"hang", true}} << false;
}

void TestServerSelection::fetchedFlagsArrive()
{
    QFETCH(QJsonObject, reply);
    QFETCH(bool, arrives);
    const QString code = codeFor(1);
    // An empty reply object means no override, so the service's normal flag is served.
    if (!reply.isEmpty())
        QVERIFY(f.service.overrideReply("/flags/60x45/" + code + ".png", reply));
    ServerSelectionController controller(*f.facade, f.viewManager);
    QImage flag;
    bool called = false;
    // The !called check right after proves that fetchFlag returns before its callback runs. The
    // 20000 ms wait leaves room for the hanging row to fail within the client's bound.
    controller.fetchFlag(code, [&](const QImage& image) {
        flag = image;
        called = true;
    });
    QVERIFY(!called);
    QTRY_VERIFY_WITH_TIMEOUT(called, 20000);
    QCOMPARE(flag.isNull(), !arrives);
    if (arrives)
        QCOMPARE(flag.size(), QSize(60, 45));
    // The controller keeps a fetched flag only when it arrived; otherwise storedFlag stays null.
    QCOMPARE(controller.storedFlag(code).isNull(), !arrives);
}

void TestServerSelection::bestServer_data()
{
    QTest::addColumn<QVector<VpnServerInformation>>("servers");
    QTest::addColumn<int>("best");

    // The result is the index of the available server with the lowest load, or -1 when there is
    // none. Ties go to the earlier server, an unavailable server is skipped even when its load is
    // lowest, and zero counts as a load.
    QTest::newRow("none") << QVector<VpnServerInformation>{} << -1;
    QTest::newRow("only unavailable")
        << QVector<VpnServerInformation>{server("a", 1, false), server("b", 2, false)} << -1;
    QTest::newRow("tie: the earlier wins")
        << QVector<VpnServerInformation>{server("a", 10, true), server("b", 5, true),
                                         server("c", 5, true)}
        << 1;
    QTest::newRow("unavailable lowest is skipped")
        << QVector<VpnServerInformation>{server("a", 10, true), server("b", 1, false),
                                         server("c", 7, true)}
        << 2;
    QTest::newRow("zero load") << QVector<VpnServerInformation>{server("a", 3, true),
                                                                server("b", 0, true)}
                               << 1;
}

void TestServerSelection::bestServer()
{
    QFETCH(QVector<VpnServerInformation>, servers);
    QFETCH(int, best);
    ServerSelectionController controller(*f.facade, f.viewManager);
    QCOMPARE(controller.getBestServerIndex(servers), best);
}

void TestServerSelection::loadingText_data()
{
    QTest::addColumn<int>("load");
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << true << "0%";
    QTest::newRow("42") << 42 << true << "42%";
    QTest::newRow("unavailable") << 42 << false << "";
}

void TestServerSelection::loadingText()
{
    QFETCH(int, load);
    QFETCH(bool, available);
    QFETCH(QString, text);
    ServerSelectionController controller(*f.facade, f.viewManager);
    // The text is the load followed by "%", or empty for an unavailable server whatever its load.
    QCOMPARE(controller.getServerLoadingText(server("s", load, available)), text);
}

void TestServerSelection::nextServerWrapsAround()
{
    QVERIFY(f.signIn());
    ServerSelectionController controller(*f.facade, f.viewManager);
    korvane::VpnServerSelector& selector = f.facade->vpnServers();

    // The country with two servers cycles de-1, de-2, de-1. A single-server country stays on its
    // one server, and neither case records a view call.
    selector.setCurrServer(QStringLiteral("de-1"));
    QVERIFY(controller.isMultiserverCountry());
    controller.onSwitchToNextServer();
    QCOMPARE(selector.currServer().name, QStringLiteral("de-2"));
    controller.onSwitchToNextServer();
    QCOMPARE(selector.currServer().name, QStringLiteral("de-1"));

    selector.setCurrServer(QStringLiteral("jp-1"));
    QVERIFY(!controller.isMultiserverCountry());
    controller.onSwitchToNextServer();
    QCOMPARE(selector.currServer().name, QStringLiteral("jp-1"));
    QCOMPARE(f.viewManager.calls, QStringList());
}

void TestServerSelection::countrySelection()
{
    QVERIFY(f.signIn());
    ServerSelectionController controller(*f.facade, f.viewManager);
    ModalBoxAnswerer answerer;

    // A known code selects that country's first server and opens the status page with false. The
    // unknown "zz" shows one "Choose server" box, makes no page call and keeps the current server.
    controller.onCountrySelection(QStringLiteral("nl"));
    QCOMPARE(f.facade->vpnServers().currServer().name, QStringLiteral("nl-1"));
    QCOMPARE(f.viewManager.calls, QStringList{"goToStatus(false)"});

    answerer.answer(QStringLiteral("OK"));
    controller.onCountrySelection(QStringLiteral("zz"));
    QCOMPARE(answerer.boxes().size(), 1);
    QCOMPARE(answerer.boxes().first().title, QStringLiteral("Choose server"));
    QCOMPARE(f.viewManager.calls, QStringList{"goToStatus(false)"});
    QCOMPARE(f.facade->vpnServers().currServer().name, QStringLiteral("nl-1"));

    // The loadings are keyed by country code and formatted as loading text.
    const QMap<QString, QString> loadings = controller.getCountryLoadings();
    QCOMPARE(loadings.value(QStringLiteral("de")), QStringLiteral("12%"));
    QCOMPARE(loadings.value(QStringLiteral("jp")), QStringLiteral("7%"));
}

void TestServerSelection::listsKeepTheWindowAlive()
{
    QVERIFY(f.signIn());
    // Delaying "/hotspots" by 500 ms and clearing the shared caches makes receiveServers fetch
    // anew. The 20 ms heartbeat must tick at least 5 times, about 100 ms, to show the event loop
    // kept running during the wait.
    QVERIFY(f.service.overrideReply(QStringLiteral("/hotspots"), {{"delay_ms", 500}}));
    korvane::ServerApi::resetSharedCaches();
    ServerSelectionController controller(*f.facade, f.viewManager);
    int ticks = 0;
    QTimer heartbeat;
    heartbeat.setInterval(20);
    connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start();
    const ServersPresentationData data = controller.receiveServers();
    heartbeat.stop();

    QVERIFY2(ticks >= 5, "the event loop ran while the list came");
    QStringList all;
    for (const CountryPresentationData& country : data.all)
        all << country.country.name;
    // The full list is in name order, while the recommended list holds only Germany and the
    // Netherlands.
    QCOMPARE(all, (QStringList{"Germany", "Japan", "Netherlands", "United States"}));
    QStringList recommended;
    for (const CountryPresentationData& country : data.recommended)
        recommended << country.country.name;
    QCOMPARE(recommended, (QStringList{"Germany", "Netherlands"}));
}

KORVANE_GUI_TEST_MAIN(TestServerSelection)
#include "test_server_selection.moc"
