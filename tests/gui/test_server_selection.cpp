// The server-selection controller: the list building on its worker threads (also run under
// ThreadSanitizer), the bounded flag waits, the best server and the next server.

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
    // The second and third letters are i / 26 and i % 26 counted from 'a'. For example, i = 1
    // gives "qab" and i = 27 gives "qbb". Both letters stay within a–z only while i is below 676.
    return QStringLiteral("q%1%2").arg(QChar('a' + i / 26)).arg(QChar('a' + i % 26));
}

/// n countries whose ids ascend while their names descend, each with servers out of name order.
ServerListGettingResult sampleList(int countries)
{
    // Names count down with zero padding to three digits, so text order matches numeric order.
    // With three countries, id 1 is "Country 002" and id 3 is "Country 000", so sorting by name
    // reverses id order.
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
        // Each country gets 2 to 4 servers, appended in descending s. For id 1 that is s = 2, 1,
        // 0, named "qab-2", "qab-1", "qab-0", so the input is never in name order. Load is (id * 7
        // + s) % 100; for id 1 and s = 2 that gives 9.
        for (int s = 1 + id % 3; s >= 0; --s) {
            VpnServerInformation server;
            server.countryId = id;
            server.available = true;
            server.load = (id * 7 + s) % 100;
            server.name = QStringLiteral("%1-%2").arg(country.code).arg(s);
            server.host = QStringLiteral("127.0.9.%1").arg(s + 1);
            servers.append(server);
        }
        list.servers.insert(id, servers);
    }
    return list;
}

// Builds a server with only name, load and availability set; every other field keeps its default.
VpnServerInformation server(const QString& name, int load, bool available)
{
    VpnServerInformation s;
    s.name = name;
    s.load = load;
    s.available = available;
    return s;
}

} // namespace

// One fixture serves every test. Its service starts once in initTestCase, it is renewed before
// each test and released after each.
class TestServerSelection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void makeServersDataKeepsEveryCountry_data();
    void makeServersDataKeepsEveryCountry();
    void slowFlagsAreWaitedForWithinBounds_data();
    void slowFlagsAreWaitedForWithinBounds();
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
    // The empty list must give an empty vector, not a failure.
    QTest::newRow("none") << 0;
    QTest::newRow("19: the last worker takes all") << 19;
    QTest::newRow("20: one each") << 20;
    QTest::newRow("45: two each, the last seven") << 45;
}

void TestServerSelection::makeServersDataKeepsEveryCountry()
{
    QFETCH(int, countries);
    // The expected order comes from sampleList: names descend as ids ascend, and each country's
    // servers are out of name order.
    const ServerListGettingResult list = sampleList(countries);
    ServerSelectionController controller(*f.facade, f.viewManager);
    const QVector<CountryPresentationData> built = controller.makeServersData(list);

    // Together with the id set checked at the end, this proves no country is dropped or duplicated
    // across workers.
    QCOMPARE(built.size(), countries);
    QSet<int> ids;
    for (int i = 0; i < built.size(); ++i) {
        const CountryPresentationData& data = built.at(i);
        ids.insert(data.country.id);
        QCOMPARE(data.country.code, list.countries.value(data.country.id).code);
        // The strict less-than also rules out two entries with the same name.
        if (i > 0)
            QVERIFY(built.at(i - 1).country.name < data.country.name);
        QStringList expected;
        for (const VpnServerInformation& s : list.servers.value(data.country.id))
            expected << s.name;
        // The controller must return each country's servers sorted by name, even though sampleList
        // appends them in descending order.
        expected.sort();
        QStringList names;
        for (const VpnServerInformation& s : data.servers)
            names << s.name;
        QCOMPARE(names, expected);
        // Every flag is expected at 60 by 45, the size in the flag request path.
        QCOMPARE(data.flag.size(), QSize(60, 45));
    }
    QCOMPARE(ids.size(), countries);
}

// Each row makes one of the two bounds the short one. A flag that comes later than it, though
// well before the service's own timeout, is not waited for, and neither is one that never comes;
// one that is merely late but within the bound is kept.
void TestServerSelection::slowFlagsAreWaitedForWithinBounds_data()
{
    QTest::addColumn<int>("perFlagMs");
    QTest::addColumn<int>("overallMs");
    QTest::newRow("one flag's own bound") << 1300 << 8000;
    QTest::newRow("the list's overall bound") << 8000 << 1300;
}

void TestServerSelection::slowFlagsAreWaitedForWithinBounds()
{
    QFETCH(int, perFlagMs);
    QFETCH(int, overallMs);
    // Past the short bound, yet before the service's timeout (3 s): only the bound can cut it.
    const int pastTheBoundMs = 2700;
    const ServerListGettingResult list = sampleList(3);
    // Three countries fall to one worker, which fetches them in this order.
    QVERIFY(f.service.control(
        {{"override",
          QJsonArray{
              QJsonObject{{"path", "/flags/60x45/" + codeFor(1) + ".png"}, {"delay_ms", 200}},
              QJsonObject{{"path", "/flags/60x45/" + codeFor(2) + ".png"}, {"hang", true}},
              QJsonObject{{"path", "/flags/60x45/" + codeFor(3) + ".png"},
                          {"delay_ms", pastTheBoundMs}}}}}));
    // The controller lives only inside the braces, so it is destroyed before the checks; the
    // result is copied out beforehand.
    QVector<CountryPresentationData> built;
    {
        ServerSelectionController controller(
            *f.facade, f.viewManager, ServerSelectionController::FlagWait{perFlagMs, overallMs});
        built = controller.makeServersData(list);
    }
    QCOMPARE(built.size(), 3);
    for (const CountryPresentationData& data : built)
        QCOMPARE(data.flag.isNull(), data.country.code != codeFor(1));
}

void TestServerSelection::bestServer_data()
{
    QTest::addColumn<QVector<VpnServerInformation>>("servers");
    QTest::addColumn<int>("best");

    // The result is an index into the given vector, and -1 when no server qualifies.
    QTest::newRow("none") << QVector<VpnServerInformation>{} << -1;
    QTest::newRow("only unavailable")
        << QVector<VpnServerInformation>{server("a", 1, false), server("b", 2, false)} << -1;
    // Loads 10, 5, 5: the two 5s tie, and the lower index (1) is expected.
    QTest::newRow("tie: the earlier wins")
        << QVector<VpnServerInformation>{server("a", 10, true), server("b", 5, true),
                                         server("c", 5, true)}
        << 1;
    // Load 1 is lowest but unavailable, so the 7 at index 2 wins over the 10.
    QTest::newRow("unavailable lowest is skipped")
        << QVector<VpnServerInformation>{server("a", 10, true), server("b", 1, false),
                                         server("c", 7, true)}
        << 2;
    // A load of 0 counts as a real lowest load.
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
    // An unavailable server shows no text even with a load of 42.
    QTest::newRow("unavailable") << 42 << false << "";
}

void TestServerSelection::loadingText()
{
    QFETCH(int, load);
    QFETCH(bool, available);
    QFETCH(QString, text);
    ServerSelectionController controller(*f.facade, f.viewManager);
    QCOMPARE(controller.getServerLoadingText(server("s", load, available)), text);
}

void TestServerSelection::nextServerWrapsAround()
{
    // Signing in loads the service's list, in which the tests below rely on de having de-1 and
    // de-2 and jp having only jp-1.
    QVERIFY(f.signIn());
    ServerSelectionController controller(*f.facade, f.viewManager);
    korvane::VpnServerSelector& selector = f.facade->vpnServers();

    selector.setCurrServer(QStringLiteral("de-1"));
    QVERIFY(controller.isMultiserverCountry());
    // With two servers, next goes de-1 to de-2 and then wraps back to de-1.
    controller.onSwitchToNextServer();
    QCOMPARE(selector.currServer().name, QStringLiteral("de-2"));
    controller.onSwitchToNextServer();
    QCOMPARE(selector.currServer().name, QStringLiteral("de-1"));

    selector.setCurrServer(QStringLiteral("jp-1"));
    QVERIFY(!controller.isMultiserverCountry());
    // In a one-server country, switching leaves the current server unchanged.
    controller.onSwitchToNextServer();
    QCOMPARE(selector.currServer().name, QStringLiteral("jp-1"));
    // Switching servers must never navigate.
    QCOMPARE(f.viewManager.calls, QStringList());
}

void TestServerSelection::countrySelection()
{
    QVERIFY(f.signIn());
    ServerSelectionController controller(*f.facade, f.viewManager);
    ModalBoxAnswerer answerer;

    // A known code selects that country's first server and goes to the status view once.
    controller.onCountrySelection(QStringLiteral("nl"));
    QCOMPARE(f.facade->vpnServers().currServer().name, QStringLiteral("nl-1"));
    QCOMPARE(f.viewManager.calls, QStringList{"goToStatus(false)"});

    // The answer is queued before the unknown code "zz" raises its box, so the call does not
    // block.
    answerer.answer(QStringLiteral("OK"));
    controller.onCountrySelection(QStringLiteral("zz"));
    QCOMPARE(answerer.boxes().size(), 1);
    QCOMPARE(answerer.boxes().first().title, QStringLiteral("Choose server"));
    // An unknown code neither navigates nor changes the server chosen before.
    QCOMPARE(f.viewManager.calls, QStringList{"goToStatus(false)"});
    QCOMPARE(f.facade->vpnServers().currServer().name, QStringLiteral("nl-1"));

    const QMap<QString, QString> loadings = controller.getCountryLoadings();
    // Loads are keyed by country code and formatted as "12%".
    QCOMPARE(loadings.value(QStringLiteral("de")), QStringLiteral("12%"));
    QCOMPARE(loadings.value(QStringLiteral("jp")), QStringLiteral("7%"));
}

void TestServerSelection::listsKeepTheWindowAlive()
{
    QVERIFY(f.signIn());
    // The Germany flag is delayed 500 ms. Resetting the shared caches forces it to be fetched
    // again instead of taken from what the sign-in stored.
    QVERIFY(f.service.overrideReply(QStringLiteral("/flags/60x45/de.png"), {{"delay_ms", 500}}));
    korvane::ServerApi::resetSharedCaches();
    ServerSelectionController controller(*f.facade, f.viewManager);
    // At 20 ms a tick, the 500 ms delay would give about 25 ticks if the event loop keeps running;
    // at least 5 are required.
    int ticks = 0;
    QTimer heartbeat;
    heartbeat.setInterval(20);
    connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start();
    const ServersPresentationData data = controller.receiveServers();
    heartbeat.stop();

    QVERIFY2(ticks >= 5, "the event loop ran while the flags came");
    QStringList all;
    for (const CountryPresentationData& country : data.all)
        all << country.country.name;
    // Both lists come sorted by name; recommended is a subset of all.
    QCOMPARE(all, (QStringList{"Germany", "Japan", "Netherlands", "United States"}));
    QStringList recommended;
    for (const CountryPresentationData& country : data.recommended)
        recommended << country.country.name;
    QCOMPARE(recommended, (QStringList{"Germany", "Netherlands"}));
    // Germany's flag arrives even though it was delayed.
    QVERIFY(!data.all.first().flag.isNull());
}

KORVANE_GUI_TEST_MAIN(TestServerSelection)
#include "test_server_selection.moc"
