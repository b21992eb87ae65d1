// The status page connected for real: the network lab's OpenVPN servers, the stand-in service and
// real traffic through the tunnel. The outer run, root in the lab's client namespace on a private
// system bus (the launcher builds both), starts korvane-helper and judges; each test row runs as
// an unprivileged user whose core acts through the helper, and asks the outer run for the few
// acts only root may do (RootErrands).

#include "support/gui/status_page_rig.h"
#include "support/lab_fixture.h"
#include "support/root_errands.h"
#include "support/stand_in_service.h"
#include "support/user_inner_run.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QtTest>

using namespace korvane::test;

namespace {

// Passed to KORVANE_RUN_AS_USER as the limit for a whole row run as the user. At 240000 ms it is
// four times CONNECT_LIMIT_MS, so a row may wait for a connect more than once.
const int INNER_LIMIT_MS = 240000;
// The time QTRY gives the chain to reach Connected, and the kill switch to take hold and show on
// the address button.
const int CONNECT_LIMIT_MS = 60000;
const QString FRANKFURT = QStringLiteral("Lab Frankfurt");
const QString FRANKFURT_2 = QStringLiteral("Lab Frankfurt 2");
// Colours checked with drawsInColour, which allows a difference of up to 11 per channel.
const QColor PROTECTED_GREEN(QStringLiteral("#91C51B"));
const QColor UNPROTECTED_RED(QStringLiteral("#FB1B43"));

// Reads one key from the lab's environment. Keys are plain ASCII, so Latin-1 conversion is enough.
QString labValue(const char* key)
{
    return LabEnv::current().value(QString::fromLatin1(key));
}

/// The lab's list with a second server in Germany, both on the lab's VPN server.
QJsonObject twoGermanServers()
{
    // Both entries use the same host and the same OpenVPN entry, so either server name connects to
    // the one lab VPN server.
    const QString host = labValue("KORVANE_LAB_VPN_ADDR");
    const QString api = labValue("KORVANE_API_URL");
    QJsonArray servers;
    // Frankfurt comes first with load 12 and Frankfurt 2 with load 30. The rows expect Frankfurt
    // after the connect and Frankfurt 2 after one next-server click.
    for (const QString& name : {FRANKFURT, FRANKFURT_2}) {
        servers.append(
            QJsonObject{{QStringLiteral("country"),
                         QJsonObject{{QStringLiteral("id"), 1},
                                     {QStringLiteral("code"), QStringLiteral("DE")},
                                     {QStringLiteral("name"), QStringLiteral("Germany")}}},
                        {QStringLiteral("is_recom"), true},
                        {QStringLiteral("load"), name == FRANKFURT ? 12 : 30},
                        {QStringLiteral("name"), name},
                        // Both names fetch the lab server's OpenVPN entry.
                        {QStringLiteral("config"),
                         QJsonObject{{QStringLiteral("host"), host},
                                     {QStringLiteral("ovpn"),
                                      api + QStringLiteral("/ovpn/Lab%20Frankfurt")}}}});
    }
    // The list sits under "data". The returned object carries it as compact JSON text in "body",
    // and the caller adds "path" before each override.
    const QJsonObject body{{QStringLiteral("data"), servers}};
    return {{QStringLiteral("body"),
             QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))}};
}

/// Whether the label shows text in about this colour.
bool drawsInColour(QWidget* label, QColor colour)
{
    // Renders the label as shown and scans every pixel, returning at the first match within 11 on
    // each channel. For PROTECTED_GREEN (145,197,27), a pixel (150,190,30) differs by 5,7,3 and
    // matches. A pixel (160,197,27) differs by 15 in red and does not.
    const QImage image = label->grab().toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) < 12 && qAbs(c.green() - colour.green()) < 12 &&
                qAbs(c.blue() - colour.blue()) < 12)
                return true;
        }
    // Also the result for a label that grabs to an empty image.
    return false;
}

} // namespace

// Each test slot runs twice. The outer root run, where RootErrands is not available, hands the row
// to runAsUser. The inner run as the user, where it is available, does the actual checks.
class TestStatusLab : public QObject
{
    Q_OBJECT

private slots:
    // Called after every test function and row. It tears down the rig before releasing the
    // fixture, because the rig was built on that fixture.
    void cleanup();

    void connectedLooks_data();
    void connectedLooks();
    void secondNextServerClickIsIgnored();
    void protocolChangeWhileConnected_data();
    void protocolChangeWhileConnected();
    void killSwitchHoldingTheNetwork();

private:
    /// Outer run: starts the helper and runs the current row as the allowed user.
    void runAsUser();
    /// Inner run: signs in (with two servers in Germany when asked), shows the page and connects
    /// over OpenVPN UDP with the page's Connect button.
    void connectThroughThePage(bool twoServers);

    // Declared before rig, so it is constructed first and exists when rig takes a reference to it.
    DesktopFixture fixture;
    StatusPageRig rig{fixture};
};

void TestStatusLab::cleanup()
{
    rig.tearDown();
    fixture.release();
}

void TestStatusLab::runAsUser()
{
    KORVANE_RUN_AS_USER(INNER_LIMIT_MS);
}

void TestStatusLab::connectThroughThePage(bool twoServers)
{
    // A connect must never touch the host's own network namespace, and the core must act through
    // the helper rather than as root.
    assertNotHostNetns();
    QVERIFY(runsAsUserThroughHelper());
    // Connects go to the lab's servers from its client namespace, over the lab's service.
    fixture.protocolsAllowed = true;
    fixture.serviceFromEnvironment = true;
    fixture.serviceTimeoutMs = 5000;
    QVERIFY(fixture.start());
    QVERIFY(fixture.renewWithoutCore());
    StandInClient service(LabEnv::current());
    QVERIFY(service.control({{QStringLiteral("reset"), true}}));
    if (twoServers) {
        QJsonObject list = twoGermanServers();
        // The same list object is reused, with its path rewritten before each override. Both the
        // full list and the recommended list then show the two servers.
        for (const char* path : {"/hotspots", "/hotspots/recommended"}) {
            list[QStringLiteral("path")] = QString::fromLatin1(path);
            QVERIFY(service.control({{QStringLiteral("override"), QJsonArray{list}}}));
        }
    }
    // Sign-in comes first, so the protocol setting and the page are made for a signed-in user.
    const OperationResult signedIn = rig.signIn();
    QVERIFY2(signedIn.success, qPrintable(signedIn.message));
    fixture.facade->settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    rig.makePage();
    // Before the connect, the address button shows the client's own lab address and the protection
    // label is drawn in red.
    QCOMPARE(rig.button("pushButtonIp")->text(), labValue("KORVANE_LAB_CLIENT_ADDR"));
    QVERIFY(drawsInColour(rig.find<QLabel>("labelIsProtected"), UNPROTECTED_RED));

    // The spy exists before the click, so a stateConnected emitted during the connect is recorded.
    QSignalSpy connectedStates(rig.page.get(), &Gui::StatusWidget::stateConnected);
    QTest::mouseClick(rig.button("pushButtonConnect"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(fixture.facade->connection().mode(),
                              korvane::ConnectionChain::Connected, CONNECT_LIMIT_MS);
    // A connect that raised any message box counts as a failure even if it ended Connected.
    QCOMPARE(fixture.boxes->boxes().size(), 0);
    QVERIFY(!connectedStates.isEmpty());
    // The last stateConnected must name the country, not the server.
    QCOMPARE(connectedStates.last().at(0).toString(), QStringLiteral("Germany"));
}

void TestStatusLab::connectedLooks_data()
{
    QTest::addColumn<bool>("twoServers");
    QTest::newRow("one server in the country") << false;
    QTest::newRow("two servers in the country") << true;
}

void TestStatusLab::connectedLooks()
{
    // The outer run returns right after the inner run ends. Only the inner run fetches the row and
    // checks the page.
    if (!RootErrands::available()) {
        runAsUser();
        return;
    }
    QFETCH(bool, twoServers);
    connectThroughThePage(twoServers);
    // A failed QVERIFY inside connectThroughThePage returns only from that helper, so the failure
    // is checked here before going on.
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!rig.shows("pushButtonConnect"));
    QVERIFY(rig.shows("pushButtonDisconnect"));
    // The next-server arrow and a clickable address appear only when the country has a second
    // server.
    QCOMPARE(rig.shows("pushButtonNextServer"), twoServers);
    QCOMPARE(rig.button("pushButtonIp")->isEnabled(), twoServers);
    QVERIFY(rig.shows("iconGuarded"));
    QVERIFY(!rig.shows("iconNoGuarded"));
    QCOMPARE(rig.labelText("labelIsConnested"), QStringLiteral("Connected"));
    QCOMPARE(rig.labelText("labelIsProtected").trimmed(), QStringLiteral("Protected"));
    QVERIFY(drawsInColour(rig.find<QLabel>("labelIsProtected"), PROTECTED_GREEN));
    QVERIFY(rig.shows("labelYourIp"));
    QCOMPARE(rig.button("pushButtonIp")->text(), labValue("KORVANE_LAB_EXIT_ADDR"));
    QVERIFY(rig.shows("labelBigFlag"));
    QCOMPARE(rig.find<ServerSelectionPushButton>("pushButtonChangeServer")->serverText(),
             FRANKFURT);

    // Hovering the address offers the arrow only where there is a next server; leaving takes
    // it back.
    QPushButton* arrow = rig.button("pushButtonNextServer");
    // The hover handlers are called directly, so the test does not depend on where the pointer
    // sits.
    rig.page->onIpButtonHoverEntered();
    QCOMPARE(arrow->isEnabled(), twoServers);
    QCOMPARE(rig.button("pushButtonIp")->styleSheet().contains("underline"), twoServers);
    rig.page->onIpButtonHoverLeaved();
    QVERIFY(!arrow->isEnabled());

    // Screenshots and the Russian check run in the one-server row only, so the images have a
    // single layout.
    if (!twoServers) {
        QVERIFY(rig.saveScreenshot(QStringLiteral("status_connected_eng")));
        rig.setLanguage(QStringLiteral("rus"));
        QCOMPARE(rig.button("pushButtonDisconnect")->text(), QStringLiteral("Отключить"));
        QVERIFY(rig.saveScreenshot(QStringLiteral("status_connected_rus")));
    }
    QTest::mouseClick(rig.button("pushButtonDisconnect"), Qt::LeftButton);
    // Checked with no wait: the disconnect must be finished when the click returns.
    QCOMPARE(fixture.facade->connection().mode(), korvane::ConnectionChain::Disconnected);
    QVERIFY(rig.shows("pushButtonConnect"));
}

void TestStatusLab::secondNextServerClickIsIgnored()
{
    if (!RootErrands::available()) {
        runAsUser();
        return;
    }
    connectThroughThePage(true);
    if (QTest::currentTestFailed())
        return;
    QSignalSpy serverChanges(&fixture.facade->vpnServers(),
                             &korvane::VpnServerSelector::serverWasChanged);
    QSignalSpy modes(&fixture.facade->connection(), &korvane::ConnectionChain::modeChanged);
    QPushButton* address = rig.button("pushButtonIp");
    // The second click comes while the first one waits for the service and the reconnection.
    bool clickedAgain = false;
    // Only the first aboutToStartWaiting posts a click, so the second click's own wait, if any,
    // posts no third one. The zero-delay timer delivers it from the event loop during the wait,
    // not inside the signal's emission.
    QObject::connect(rig.page.get(), &Gui::AbstractContentPage::aboutToStartWaiting, rig.page.get(),
                     [&] {
                         if (clickedAgain)
                             return;
                         clickedAgain = true;
                         QTimer::singleShot(
                             0, address, [address] { QTest::mouseClick(address, Qt::LeftButton); });
                     });
    QTest::mouseClick(address, Qt::LeftButton);

    // True only if the first click started a wait before it returned.
    QVERIFY(clickedAgain);
    // One change to Frankfurt 2 shows that the second click changed nothing.
    QCOMPARE(serverChanges.count(), 1);
    QCOMPARE(fixture.facade->vpnServers().currServer().name, FRANKFURT_2);
    QCOMPARE(rig.find<ServerSelectionPushButton>("pushButtonChangeServer")->serverText(),
             FRANKFURT_2);
    QCOMPARE(fixture.facade->connection().mode(), korvane::ConnectionChain::Connected);
    // One reconnection: disconnected, connecting, connected.
    QCOMPARE(modes.count(), 3);
    QCOMPARE(fixture.boxes->boxes().size(), 0);
}

void TestStatusLab::protocolChangeWhileConnected_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("reconnects");
    QTest::newRow("No keeps the connection") << "No" << false;
    QTest::newRow("Yes reconnects") << "YES" << true;
}

void TestStatusLab::protocolChangeWhileConnected()
{
    if (!RootErrands::available()) {
        runAsUser();
        return;
    }
    QFETCH(QString, answer);
    QFETCH(bool, reconnects);
    connectThroughThePage(false);
    if (QTest::currentTestFailed())
        return;
    // The protocol changes to TCP while connected, and the page learns of it through
    // onSettedNewProtocol.
    fixture.facade->settings().setProtocolTypes(ProtocolType::OpenVpnTcp);
    QSignalSpy modes(&fixture.facade->connection(), &korvane::ConnectionChain::modeChanged);
    // The answer is set before the handler runs, because the box is asked during that call.
    fixture.boxes->answer(answer);
    rig.page->onSettedNewProtocol();

    QCOMPARE(fixture.boxes->boxes().size(), 1);
    QCOMPARE(fixture.boxes->boxes()[0].title, QStringLiteral("KORVANE"));
    QCOMPARE(fixture.boxes->boxes()[0].buttons, QStringList({"YES", "No"}));
    // "YES" gives three mode changes and "No" none, and both leave the connection Connected.
    QCOMPARE(modes.count(), reconnects ? 3 : 0);
    QCOMPARE(fixture.facade->connection().mode(), korvane::ConnectionChain::Connected);
    QVERIFY(rig.shows("pushButtonDisconnect"));
}

void TestStatusLab::killSwitchHoldingTheNetwork()
{
    if (!RootErrands::available()) {
        runAsUser();
        return;
    }
    connectThroughThePage(false);
    if (QTest::currentTestFailed())
        return;
    // The kill switch is turned on before the servers break, so losing them leaves the chain
    // killswitched rather than disconnected.
    fixture.facade->settings().setKillSwitch(true);
    // Breaking servers is a root act, done by the outer run on request.
    QVERIFY(RootErrands::ask(RootErrand::BreakServers).ok);
    QTRY_VERIFY_WITH_TIMEOUT(fixture.facade->connection().isKillswitched(), CONNECT_LIMIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(
        rig.button("pushButtonIp")->text() == QStringLiteral("Using Killswitch"), CONNECT_LIMIT_MS);

    // The killswitched page shows neither address label nor flag, offers Connect again and draws
    // protection in red.
    QVERIFY(!rig.shows("labelYourIp"));
    QVERIFY(!rig.shows("labelBigFlag"));
    QVERIFY(rig.shows("pushButtonConnect"));
    QVERIFY(!rig.shows("pushButtonDisconnect"));
    QVERIFY(rig.shows("iconNoGuarded"));
    QVERIFY(drawsInColour(rig.find<QLabel>("labelIsProtected"), UNPROTECTED_RED));
    QVERIFY(rig.saveScreenshot(QStringLiteral("status_killswitch_eng")));
    // Brings the lab's servers back for the rows that follow.
    QVERIFY(RootErrands::ask(RootErrand::RestoreServers).ok);
}

QTEST_MAIN(TestStatusLab)
#include "test_status_lab.moc"
