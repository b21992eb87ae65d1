// The server list page over the real core and server-selection controller, against the
// stand-in service's realistic list.

#include "controllers/server_selection_controller.h"
#include "server_api.h"
#include "server_selection_widget.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/modal_box_answerer.h"
#include "support/gui/recording_view_manager.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"
#include "vpn_point_item_delegate.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextDocument>
#include <QTreeWidget>
#include <QtTest>
#include <memory>

using namespace korvane::test;
using korvane::ServerApi;
using korvane::VpnManager;

namespace {

// The realistic list contains this name for code "zz". After plain(), the row must read exactly
// this text: tags, ampersand and "%1" shown literally, not rendered or substituted.
const QString HOSTILE_NAME = QStringLiteral("<b>Test</b> & Co %1 <img src=x>");
// The colour at the flag frame's centre when no flag is drawn inside it. flagCentre compares
// against it to tell whether a flag has arrived.
const QColor FLAG_FRAME(QStringLiteral("#A4ADC2"));
// The separator colour expected along every row's bottom edge.
const QColor ROW_LINE(QStringLiteral("#d2d6e1"));
// Item types as returned by QTreeWidgetItem::type(): group titles are 0, country rows are 1.
constexpr int GROUP_ROW = 0;
constexpr int COUNTRY_ROW = 1;

/// One row of the tree as a user reads it.
struct Row
{
    int type = 0;
    QString text; // the group title, or the country name
    // Taken from countryCodeByTreeItem. It is empty for a country with no available server, since
    // such a row cannot be chosen.
    QString code;
    // The text of column 2, such as "12%", or empty.
    QString load;
};

QString plain(const QString& richText)
{
    // Parsing as HTML turns escapes back into the characters a user sees, so names compare as
    // displayed.
    QTextDocument document;
    document.setHtml(richText);
    return document.toPlainText();
}

QVector<Row> rows(const QTreeWidget* tree)
{
    QVector<Row> result;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = tree->topLevelItem(i);
        const bool group = item->type() == GROUP_ROW;
        // A group title starts with dots that only indent it.
        const QString text = plain(item->text(group ? 0 : 1));
        // A group title keeps only the text after its first space. For example, dots then "
        // Recommended" gives "Recommended". With no space, indexOf gives -1 and the whole text is
        // kept.
        result.append({item->type(), group ? text.mid(text.indexOf(QLatin1Char(' ')) + 1) : text,
                       Gui::ServerSelectionWidget::countryCodeByTreeItem(item), item->text(2)});
    }
    return result;
}

QColor flagCentreOf(const QTreeWidgetItem* item)
{
    // Renders the icon at 72 by 35 and samples a single pixel inside the flag frame.
    return item->icon(0).pixmap(72, 35).toImage().pixelColor(50, 18);
}

// A linear search starting at from; returns -1 when the code is absent. Passing lastGroupTitle as
// from limits the search to the "All servers" part, skipping recommended duplicates.
int indexOfCode(const QVector<Row>& list, const QString& code, int from = 0)
{
    for (int i = from; i < list.size(); ++i)
        if (list[i].code == code)
            return i;
    return -1;
}

// Where the "All servers" part begins (the last group title), or -1.
int lastGroupTitle(const QVector<Row>& list)
{
    // Scanning from the end finds the last title. When only one group exists, that one is
    // returned.
    for (int i = list.size() - 1; i >= 0; --i)
        if (list[i].type == GROUP_ROW)
            return i;
    return -1;
}

CountryPresentationData country(const QString& code, const QString& name, const QVector<int>& loads,
                                bool available = true)
{
    CountryPresentationData data;
    // The id is kept within 1 to 1000 and is derived from the code alone, so the same code gets
    // the same id in every call.
    data.country.id = int(qHash(code) % 1000) + 1;
    data.country.code = code;
    data.country.name = name;
    // The country itself is always available; the available argument applies only to its servers.
    data.country.available = true;
    for (int i = 0; i < loads.size(); ++i) {
        VpnServerInformation server;
        server.countryId = data.country.id;
        server.available = available;
        server.load = loads[i];
        // Servers are named code-1, code-2, and so on, in the order of loads.
        server.name = code + QStringLiteral("-") + QString::number(i + 1);
        data.servers.append(server);
    }
    return data;
}

QJsonObject emptyList()
{
    // A reply body with an empty data array, used to empty one of the service's lists.
    return {{QStringLiteral("body"), QStringLiteral("{\"data\": []}")}};
}

} // namespace

class TestServerSelectionWidget : public QObject
{
    Q_OBJECT

public:
    // The argument makes the service serve its realistic list, which the counts and names checked
    // below depend on.
    TestServerSelectionWidget() : fixture({QStringLiteral("--realistic")}) {}

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void realisticListShowsBothGroups();
    void theFillWaitsForNoFlag();
    void groupsPresentOrAbsent_data();
    void groupsPresentOrAbsent();
    void noRowForACountryWithoutServers();
    void emptyCountryCodeAsksForNoFlag();
    void recommendedListOnlyForAKnownAddress_data();
    void recommendedListOnlyForAKnownAddress();
    void selectionCallsTheControllerOnce();
    void clickDuringTheControllersBoxIsDropped();
    void namesStayOnOneLineBesideTheBadge_data();
    void namesStayOnOneLineBesideTheBadge();
    void namesSortByTheInterfaceLanguage();
    void loadBadgeColours_data();
    void loadBadgeColours();
    void screenshots_data();
    void screenshots();

private:
    QTreeWidget* tree() const;
    void clickRow(int index);
    QColor flagCentre(const QString& code) const;
    bool flagsShown() const;

    DesktopFixture fixture;
    std::unique_ptr<ServerSelectionController> controller;
    std::unique_ptr<Gui::ServerSelectionWidget> page;
};

void TestServerSelectionWidget::initTestCase()
{
    QVERIFY2(fixture.start(), qPrintable(fixture.errorString()));
}

void TestServerSelectionWidget::init()
{
    QVERIFY(fixture.renew());
    // Each test starts signed in with the service's demo account.
    const auto signedIn =
        fixture.facade->loginByEmail(QString::fromLatin1(StandInService::DEMO_EMAIL),
                                     QString::fromLatin1(StandInService::DEMO_PASSWORD));
    QVERIFY2(signedIn.success, qPrintable(signedIn.message));
    controller = std::make_unique<ServerSelectionController>(*fixture.facade, fixture.viewManager);
    // The page is built on the controller, so it must be destroyed before the controller (see
    // cleanup).
    page = std::make_unique<Gui::ServerSelectionWidget>(*fixture.facade, *controller);
    QVERIFY(DesktopFixture::show(page.get()));
    // Requests made during sign-in and the first show are skipped, so requestedPaths reflects only
    // the test body.
    fixture.service.skipLoggedRequests();
}

void TestServerSelectionWidget::cleanup()
{
    // Page before controller, because the page was given the controller by reference.
    page.reset();
    controller.reset();
    // The fixture's release must report 0 at the end of every test.
    QCOMPARE(fixture.release(), 0);
}

QTreeWidget* TestServerSelectionWidget::tree() const
{
    // Looked up by object name on each call.
    return page->findChild<QTreeWidget*>(QStringLiteral("treeServers"));
}

void TestServerSelectionWidget::clickRow(int index)
{
    QTreeWidgetItem* item = tree()->topLevelItem(index);
    // Scrolling first keeps the row inside the viewport, so its rect centre is a point that can be
    // clicked.
    tree()->scrollToItem(item);
    const QRect rect = tree()->visualItemRect(item);
    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, {}, rect.center());
}

// The middle of the flag frame of the country's row under "All servers": the frame's own colour
// while it holds no flag.
QColor TestServerSelectionWidget::flagCentre(const QString& code) const
{
    const QVector<Row> list = rows(tree());
    // The search starts at the "All servers" title, so the row found is the country's row in the
    // full list.
    return flagCentreOf(tree()->topLevelItem(indexOfCode(list, code, lastGroupTitle(list))));
}

// Every country row but that of the one country the service has no flag for shows its flag.
bool TestServerSelectionWidget::flagsShown() const
{
    // "ci" is skipped because the service has no flag for it. Any other country row still showing
    // the bare frame means a flag has not arrived yet. QTRY polls this.
    for (int i = 0; i < tree()->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = tree()->topLevelItem(i);
        if (item->type() == COUNTRY_ROW &&
            Gui::ServerSelectionWidget::countryCodeByTreeItem(item) != QLatin1String("ci") &&
            flagCentreOf(item) == FLAG_FRAME)
            return false;
    }
    return true;
}

void TestServerSelectionWidget::realisticListShowsBothGroups()
{
    page->fillUp();
    const QVector<Row> list = rows(tree());

    QVERIFY(!list.isEmpty());
    QCOMPARE(list.first().type, GROUP_ROW);
    QCOMPARE(list.first().text, QStringLiteral("Recommended"));
    const int allTitle = lastGroupTitle(list);
    // Index 0 is the "Recommended" title, so the "All servers" title must come after at least one
    // recommended row.
    QVERIFY(allTitle > 1);
    QCOMPARE(list[allTitle].text, QStringLiteral("All servers"));
    // 14 recommended countries, 61 in the full list (Singapore is only recommended).
    QCOMPARE(allTitle - 1, 14);
    QCOMPARE(list.size() - allTitle - 1, 61);
    QVERIFY(indexOfCode(list, QStringLiteral("sg")) > 0);
    // Singapore must appear among the recommended rows but not after the "All servers" title.
    QCOMPARE(indexOfCode(list, QStringLiteral("sg"), allTitle), -1);

    for (int i = 0; i < list.size(); ++i) {
        if (list[i].type == GROUP_ROW)
            continue;
        QCOMPARE(list[i].type, COUNTRY_ROW);
        // Every country row carries a two-letter lowercase code and a load of one to three digits
        // followed by a percent sign.
        QVERIFY2(QRegularExpression(QStringLiteral("^[a-z]{2}$")).match(list[i].code).hasMatch(),
                 qPrintable(list[i].text));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{1,3}%$")).match(list[i].load).hasMatch(),
                 qPrintable(list[i].load));
    }
    const auto nameOf = [&](const QString& code) {
        // Names are read from the full list, so a recommended duplicate cannot be the one matched.
        return list[indexOfCode(list, code, allTitle)].text;
    };
    QCOMPARE(nameOf(QStringLiteral("zz")), HOSTILE_NAME);
    QCOMPARE(nameOf(QStringLiteral("ru")), QStringLiteral("Россия"));
    QCOMPARE(nameOf(QStringLiteral("jp")), QStringLiteral("日本"));
    QCOMPARE(nameOf(QStringLiteral("ci")), QStringLiteral("Côte d'Ivoire"));

    // The flagless country shows its empty frame, the others their flag inside it once fetched.
    QTRY_VERIFY_WITH_TIMEOUT(flagsShown(), 30000);
    QCOMPARE(flagCentre(QStringLiteral("ci")), FLAG_FRAME);
    QVERIFY(flagCentre(QStringLiteral("de")) != FLAG_FRAME);
    // A fully opaque pixel shows that the flag itself, not the frame behind it, is drawn.
    QVERIFY(flagCentre(QStringLiteral("de")).alpha() == 255);
    // Filling the page chose nothing.
    QVERIFY(fixture.viewManager.calls.isEmpty());
    // A request with an empty code in the path must never be made.
    QVERIFY(!fixture.service.requestedPaths().contains(QStringLiteral("/flags/60x45/.png")));
}

// The rows come at once with the flags at hand; a flag still on its way, or one whose reply
// hangs, is drawn when it comes, and the page answers meanwhile.
void TestServerSelectionWidget::theFillWaitsForNoFlag()
{
    QVERIFY(fixture.service.control(
        {{"override", QJsonArray{QJsonObject{{"path", "/flags/60x45/de.png"}, {"delay_ms", 1500}},
                                 QJsonObject{{"path", "/flags/60x45/nl.png"}, {"hang", true}}}}}));
    // Japan's flag is at hand before the fill.
    QVERIFY(!fixture.facade->receiveFlagPicture(QStringLiteral("jp"), FlagPictureSize::Small)
                 .isEmpty());
    // The fill returns at once: delayed and hung flags show the bare frame, while Japan's flag,
    // fetched just before, is drawn right away.
    page->fillUp();

    QCOMPARE(flagCentre(QStringLiteral("de")), FLAG_FRAME);
    QCOMPARE(flagCentre(QStringLiteral("nl")), FLAG_FRAME);
    QVERIFY(flagCentre(QStringLiteral("jp")) != FLAG_FRAME);
    // Germany's flag arrives after 1.5 s and is drawn, while the hung Netherlands flag keeps its
    // frame.
    QTRY_VERIFY_WITH_TIMEOUT(flagCentre(QStringLiteral("de")) != FLAG_FRAME, 30000);
    QCOMPARE(flagCentre(QStringLiteral("nl")), FLAG_FRAME);
    // A second fill meanwhile keeps what came and asks again only for what did not.
    page->fillUp();
    // Germany's flag from the first fill stays, and its path was requested only once across both
    // fills.
    QVERIFY(flagCentre(QStringLiteral("de")) != FLAG_FRAME);
    QCOMPARE(fixture.service.requestedPaths().count(QStringLiteral("/flags/60x45/de.png")), 1);
}

void TestServerSelectionWidget::groupsPresentOrAbsent_data()
{
    QTest::addColumn<bool>("recommendedEmpty");
    QTest::addColumn<bool>("allEmpty");
    QTest::addColumn<QStringList>("titles");
    // Each row empties one list, both lists, or neither, and names the group titles that must
    // remain, in order.
    QTest::newRow("both") << false << false
                          << QStringList{QStringLiteral("Recommended"),
                                         QStringLiteral("All servers")};
    QTest::newRow("no recommended") << true << false << QStringList{QStringLiteral("All servers")};
    QTest::newRow("only recommended")
        << false << true << QStringList{QStringLiteral("Recommended")};
    QTest::newRow("none") << true << true << QStringList{};
}

void TestServerSelectionWidget::groupsPresentOrAbsent()
{
    QFETCH(bool, recommendedEmpty);
    QFETCH(bool, allEmpty);
    QFETCH(QStringList, titles);
    // Only the lists a row marks as empty are overridden; the other keeps the realistic reply.
    if (recommendedEmpty)
        QVERIFY(
            fixture.service.overrideReply(QStringLiteral("/hotspots/recommended"), emptyList()));
    if (allEmpty)
        QVERIFY(fixture.service.overrideReply(QStringLiteral("/hotspots"), emptyList()));
    // What the sign-in fetched is kept for a while; the page is to show what the service says now.
    ServerApi::resetSharedCaches();

    page->fillUp();

    QStringList shown;
    for (const Row& row : rows(tree()))
        if (row.type == GROUP_ROW)
            shown << row.text;
    QCOMPARE(shown, titles);
    // With no groups, the tree must be entirely empty, not left with a stray title; otherwise the
    // first row is always a title.
    if (titles.isEmpty())
        QCOMPARE(tree()->topLevelItemCount(), 0);
    else
        QCOMPARE(tree()->topLevelItem(0)->type(), GROUP_ROW);
}

void TestServerSelectionWidget::noRowForACountryWithoutServers()
{
    // Fed to the page directly, bypassing the controller and service.
    ServersPresentationData data;
    // The only recommended country has no servers, so the whole "Recommended" group is expected to
    // vanish.
    data.recommended = {country(QStringLiteral("xx"), QStringLiteral("Nowhere"), {})};
    data.all = {country(QStringLiteral("de"), QStringLiteral("Germany"), {30, 12}),
                country(QStringLiteral("xx"), QStringLiteral("Nowhere"), {}),
                country(QStringLiteral("yy"), QStringLiteral("Closed"), {5}, false)};

    page->showServerData(tree(), data);

    const QVector<Row> list = rows(tree());
    // Three rows: the title, Germany and Closed. "Nowhere" has no servers and gets no row in
    // either group.
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0].text, QStringLiteral("All servers"));
    QCOMPARE(list[1].text, QStringLiteral("Germany"));
    QCOMPARE(list[1].code, QStringLiteral("de"));
    // Of loads 30 and 12, the row shows the lower one.
    QCOMPARE(list[1].load, QStringLiteral("12%"));
    // A country with no available server shows, but can be chosen by no code and shows no load.
    QCOMPARE(list[2].text, QStringLiteral("Closed"));
    QVERIFY(list[2].code.isEmpty());
    QVERIFY(list[2].load.isEmpty());
}

void TestServerSelectionWidget::emptyCountryCodeAsksForNoFlag()
{
    // A single server whose country code is an empty string.
    const QJsonObject server{{QStringLiteral("country"),
                              QJsonObject{{QStringLiteral("id"), 7},
                                          {QStringLiteral("code"), QString()},
                                          {QStringLiteral("name"), QStringLiteral("Uncoded")}}},
                             {QStringLiteral("is_recom"), false},
                             {QStringLiteral("load"), 33.3},
                             {QStringLiteral("name"), QStringLiteral("uncoded-1")},
                             {QStringLiteral("config"),
                              QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.9.1")}}}};
    const QJsonObject body{{QStringLiteral("data"), QJsonArray{server}}};
    QVERIFY(fixture.service.overrideReply(
        QStringLiteral("/hotspots"),
        {{QStringLiteral("body"),
          QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))}}));
    // Recommended is emptied, so only the "All servers" title and the one country remain.
    QVERIFY(fixture.service.overrideReply(QStringLiteral("/hotspots/recommended"), emptyList()));
    ServerApi::resetSharedCaches();

    page->fillUp();

    const QVector<Row> list = rows(tree());
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[1].text, QStringLiteral("Uncoded"));
    // A load of 33.3 is shown as "33%".
    QCOMPARE(list[1].load, QStringLiteral("33%"));
    // No flag is drawn for the empty code, so the frame colour shows.
    QCOMPARE(tree()->topLevelItem(1)->icon(0).pixmap(72, 35).toImage().pixelColor(50, 18),
             FLAG_FRAME);
    // No flag path may be requested at all, not even one with an empty code.
    for (const QString& path : fixture.service.requestedPaths())
        QVERIFY2(!path.startsWith(QStringLiteral("/flags/")), qPrintable(path));
}

void TestServerSelectionWidget::recommendedListOnlyForAKnownAddress_data()
{
    QTest::addColumn<bool>("addressKnown");
    QTest::newRow("address known") << true;
    QTest::newRow("address unknown") << false;
}

void TestServerSelectionWidget::recommendedListOnlyForAKnownAddress()
{
    QFETCH(bool, addressKnown);
    // The first fill uses the address known from sign-in; its recommended row count is kept to
    // compare after a failed lookup.
    page->fillUp();
    const int recommendedRows = lastGroupTitle(rows(tree())) - 1;
    // A 503 for the address lookup leaves the known address empty.
    if (!addressKnown)
        QVERIFY(fixture.service.overrideReply(QStringLiteral("/ip/json"),
                                              {{QStringLiteral("status"), 503}}));
    // The sign-in's answer of a moment ago would be served again.
    fixture.facade->getAPIService().networkPathChanged();
    // The lookup runs again now, so knownIp reflects the override.
    fixture.facade->udpateIpInformation();
    QCOMPARE(fixture.facade->knownIp().isEmpty(), !addressKnown);
    // The shared caches are cleared and the logged requests skipped, so requests() below holds
    // only the second fill's.
    ServerApi::resetSharedCaches();
    fixture.service.skipLoggedRequests();

    page->fillUp();

    QStringList recommendedQueries;
    for (const QJsonObject& request : fixture.service.requests())
        if (request.value(QLatin1String("path")).toString() ==
            QLatin1String("/hotspots/recommended"))
            recommendedQueries << request.value(QLatin1String("query")).toString();
    // With a known address, exactly one recommended request is made, and its query is "ip="
    // followed by that address.
    if (addressKnown) {
        QCOMPARE(recommendedQueries.size(), 1);
        QCOMPARE(recommendedQueries.first(), QStringLiteral("ip=") + fixture.facade->knownIp());
    } else {
        // Nothing is asked for the display text of an unknown address; the last list stays.
        QCOMPARE(recommendedQueries, QStringList());
        // The rows from the first fill remain unchanged.
        QCOMPARE(lastGroupTitle(rows(tree())) - 1, recommendedRows);
    }
    // In both cases the full list is still requested.
    QVERIFY(fixture.service.requestedPaths().contains(QStringLiteral("/hotspots")));
}

void TestServerSelectionWidget::selectionCallsTheControllerOnce()
{
    page->fillUp();
    const QVector<Row> list = rows(tree());
    const int allTitle = lastGroupTitle(list);
    // Counts server changes, so a second click on the same row can be shown to change nothing.
    QSignalSpy changed(&fixture.facade->vpnServers(),
                       &korvane::VpnServerSelector::serverWasChanged);

    // Group titles choose nothing.
    clickRow(0);
    clickRow(allTitle);
    QVERIFY(fixture.viewManager.calls.isEmpty());
    QCOMPARE(changed.count(), 0);

    const int germany = indexOfCode(list, QStringLiteral("de"), allTitle);
    // Choosing Germany navigates once to the status view and changes the server once, to one of
    // the de servers.
    clickRow(germany);
    QCOMPARE(fixture.viewManager.calls, QStringList{QStringLiteral("goToStatus(false)")});
    QCOMPARE(changed.count(), 1);
    QVERIFY2(fixture.facade->vpnServers().currServer().name.startsWith(QStringLiteral("de-")),
             qPrintable(fixture.facade->vpnServers().currServer().name));

    // The same row again is still the current one: nothing happens.
    clickRow(germany);
    QCOMPARE(fixture.viewManager.calls.size(), 1);

    const int japan = indexOfCode(list, QStringLiteral("jp"), allTitle);
    // Choosing a different country navigates and changes the server again, one more time each.
    clickRow(japan);
    QCOMPARE(fixture.viewManager.calls.size(), 2);
    QCOMPARE(changed.count(), 2);
    QVERIFY(fixture.facade->vpnServers().currServer().name.startsWith(QStringLiteral("jp-")));
    // No box may open during an ordinary selection.
    QVERIFY(fixture.boxes->boxes().isEmpty());
}

void TestServerSelectionWidget::clickDuringTheControllersBoxIsDropped()
{
    ServersPresentationData data;
    data.all = {country(QStringLiteral("de"), QStringLiteral("Germany"), {30}),
                country(QStringLiteral("yy"), QStringLiteral("Closed"), {5}, false)};
    page->showServerData(tree(), data);
    // The server before the click; it must be unchanged afterwards.
    const QString before = fixture.facade->vpnServers().currServer().name;
    // This test answers its box itself: it acts while the box is open.
    fixture.boxes.reset();
    QString boxText;
    // The modal box keeps clickRow from returning while it is open. This timer, firing every 5 ms,
    // finds the box through activeModalWidget, records its text, selects Germany, and closes the
    // box.
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll.stop();
        boxText = box->text();
        tree()->setCurrentItem(tree()->topLevelItem(1)); // Germany, while the box is open
        box->close();
    });
    poll.start(5);

    clickRow(2); // the country without an available server

    QCOMPARE(boxText, QStringLiteral(
                          "No servers are available in this country. Please select another one."));
    // The Germany selection made while the box was open is dropped: no navigation and no server
    // change.
    QVERIFY(fixture.viewManager.calls.isEmpty());
    QCOMPARE(fixture.facade->vpnServers().currServer().name, before);
}

void TestServerSelectionWidget::namesStayOnOneLineBesideTheBadge_data()
{
    QTest::addColumn<QString>("name");
    // Each row checks a name that is long, right-to-left, or short.
    QTest::newRow("long") << QStringLiteral(
        "The United Kingdom of Great Britain and Northern Ireland, Channel Islands");
    QTest::newRow("right to left, Arabic")
        << QStringLiteral("الإمارات العربية المتحدة والمملكة العربية السعودية");
    QTest::newRow("right to left, Hebrew") << QStringLiteral("מדינת ישראל והרשות הפלסטינית יחד");
    QTest::newRow("short") << QStringLiteral("Chile");
}

void TestServerSelectionWidget::namesStayOnOneLineBesideTheBadge()
{
    QFETCH(QString, name);
    ServersPresentationData data;
    // Row 0 is the "All servers" title, so the country is row 1.
    data.all = {country(QStringLiteral("xx"), name, {88})};
    page->showServerData(tree(), data);
    // Lets the layout settle before the rects are read and the viewport grabbed.
    QCoreApplication::processEvents();
    const QTreeWidgetItem* item = tree()->topLevelItem(1);
    const QRect nameCell =
        tree()->visualItemRect(item).intersected(tree()->visualRect(tree()->model()->index(1, 1)));
    const QRect badgeCell = tree()->visualRect(tree()->model()->index(1, 2));
    const QImage shot = tree()->viewport()->grab().toImage();
    // The background is sampled near the top-right corner of the name cell, where no text is
    // expected.
    const QColor background = shot.pixelColor(nameCell.right() - 1, nameCell.top() + 2);
    // The lines the name's ink covers.
    int top = -1;
    int bottom = -1;
    // Pixels between the name cell's left edge and the badge column whose lightness differs from
    // the background by 60 or more count as ink; top and bottom record the first and last rows
    // that contain any.
    for (int y = nameCell.top(); y <= nameCell.bottom(); ++y)
        for (int x = nameCell.left(); x < badgeCell.left(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (qAbs(c.lightness() - background.lightness()) < 60)
                continue;
            if (top < 0)
                top = y;
            bottom = y;
        }
    QVERIFY(top >= 0);
    const int lineHeight = QFontMetrics(tree()->font()).height();
    // An ink height of no more than one font line means the name did not wrap.
    QVERIFY2(bottom - top <= lineHeight, qPrintable(QString::number(bottom - top)));
    // The name is cut at its own column, left of the badge's.
    QVERIFY(nameCell.right() < badgeCell.left());
    // The file name comes from the data tag, with spaces turned into underscores and commas
    // removed. For example, "right to left, Arabic" becomes
    // "server_selection_name_right_to_left_Arabic".
    QVERIFY(!saveScreenshot(page.get(), QStringLiteral("server_selection_name_") +
                                            QString::fromLatin1(QTest::currentDataTag())
                                                .replace(QLatin1Char(' '), QLatin1Char('_'))
                                                .remove(QLatin1Char(',')))
                 .isEmpty());
}

void TestServerSelectionWidget::namesSortByTheInterfaceLanguage()
{
    QJsonArray servers;
    int id = 0;
    // Four names with ids 1 to 4 and codes "x1" to "x4", listed out of order.
    for (const QString& name : {QStringLiteral("Zypern"), QStringLiteral("Österreich"),
                                QStringLiteral("Oman"), QStringLiteral("Ägypten")}) {
        ++id;
        servers.append(QJsonObject{
            {QStringLiteral("country"),
             QJsonObject{{QStringLiteral("id"), id},
                         {QStringLiteral("code"), QStringLiteral("x%1").arg(id)},
                         {QStringLiteral("name"), name}}},
            {QStringLiteral("is_recom"), false},
            {QStringLiteral("load"), 10},
            {QStringLiteral("name"), QStringLiteral("s%1").arg(id)},
            {QStringLiteral("config"),
             QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.9.%1").arg(id)}}}});
    }
    const QJsonObject body{{QStringLiteral("data"), servers}};
    QVERIFY(fixture.service.overrideReply(
        QStringLiteral("/hotspots"),
        {{QStringLiteral("body"),
          QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))}}));
    QVERIFY(fixture.service.overrideReply(QStringLiteral("/hotspots/recommended"), emptyList()));
    ServerApi::resetSharedCaches();
    // Under the German language, Ä sorts with A and Ö with O. Plain code-point order would instead
    // give Oman, Zypern, Ägypten, Österreich.
    fixture.facade->settings().setSelectedLanguage(QStringLiteral("ger"));
    page->fillUp();

    QStringList names;
    for (const Row& row : rows(tree()))
        if (row.type == COUNTRY_ROW)
            names << row.text;
    QCOMPARE(names, (QStringList{"Ägypten", "Oman", "Österreich", "Zypern"}));
}

void TestServerSelectionWidget::loadBadgeColours_data()
{
    QTest::addColumn<int>("load");
    QTest::addColumn<QColor>("colour");
    const QColor green(QStringLiteral("#70AF09"));
    const QColor yellow(QStringLiteral("#FFDA44"));
    const QColor red(QStringLiteral("#D14D40"));
    // Green covers loads up to 25, yellow 26 to 50, red 51 and above. Each boundary has a row on
    // both sides, tagged like "25%".
    for (const auto& [load, colour] : std::initializer_list<std::pair<int, QColor>>{{0, green},
                                                                                    {9, green},
                                                                                    {25, green},
                                                                                    {26, yellow},
                                                                                    {50, yellow},
                                                                                    {51, red},
                                                                                    {100, red}})
        QTest::addRow("%d%%", load) << load << colour;
}

void TestServerSelectionWidget::loadBadgeColours()
{
    QFETCH(int, load);
    QFETCH(QColor, colour);
    ServersPresentationData data;
    data.all = {country(QStringLiteral("de"), QStringLiteral("Germany"), {load})};
    page->showServerData(tree(), data);
    // The badge text is the load followed by a percent sign.
    QCOMPARE(tree()->topLevelItem(1)->text(2), QString::number(load) + QStringLiteral("%"));

    const QImage shot = tree()->viewport()->grab().toImage();
    const QRect row = tree()->visualItemRect(tree()->topLevelItem(1));
    QCOMPARE(row.height(), VpnPointItemDelegate::rowHeight());
    // The badge is the percentage font's height plus 12, centred in the row. For example, with a
    // row height of 40 and a badge of 28, the badge top is row top plus 6.
    const int badgeHeight = QFontMetrics(page->percentageFont()).height() + 12;
    const int badgeTop = row.top() + (VpnPointItemDelegate::rowHeight() - badgeHeight) / 2;
    const int columnLeft = tree()->header()->sectionViewportPosition(2);
    // The sample point is the middle of the third column, 3 px below the badge top, inside the
    // badge fill.
    const QPoint inBadge(columnLeft + page->thirdColumnWidth() / 2, badgeTop + 3);
    QCOMPARE(shot.pixelColor(inBadge), colour);
    // Above the badge the row's background shows.
    QVERIFY(shot.pixelColor(inBadge.x(), badgeTop - 2) != colour);
    // Every row has its separator along its bottom edge.
    QCOMPARE(shot.pixelColor(2, row.bottom()), ROW_LINE);
}

void TestServerSelectionWidget::screenshots_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("recommended");
    QTest::newRow("eng") << "eng"
                         << "Recommended";
    QTest::newRow("ger") << "ger"
                         << "Empfohlen";
}

void TestServerSelectionWidget::screenshots()
{
    QFETCH(QString, language);
    QFETCH(QString, recommended);
    // The English translation held by the fixture is dropped, so the scoped language can take
    // effect. The UI is retranslated before the fill, so the first title appears in that language.
    fixture.english.reset();
    ScopedLanguage translation(language);
    page->reTranslateUI();
    page->fillUp();
    QCOMPARE(rows(tree()).first().text, recommended);
    // The screenshot is taken only once every available flag is drawn.
    QTRY_VERIFY_WITH_TIMEOUT(flagsShown(), 30000);
    QVERIFY(!saveScreenshot(page.get(), QStringLiteral("server_selection_widget_") + language)
                 .isEmpty());
    // Further down: the hostile name and the flagless country, as a user sees them.
    const QVector<Row> list = rows(tree());
    // The first "zz" row is scrolled to the top, so the second screenshot shows that name and the
    // flagless country further down.
    tree()->scrollToItem(tree()->topLevelItem(indexOfCode(list, QStringLiteral("zz"))),
                         QAbstractItemView::PositionAtTop);
    QVERIFY(!saveScreenshot(page.get(), QStringLiteral("server_selection_widget_") + language +
                                            QStringLiteral("_scrolled"))
                 .isEmpty());
}

QTEST_MAIN(TestServerSelectionWidget)
#include "test_server_selection_widget.moc"
