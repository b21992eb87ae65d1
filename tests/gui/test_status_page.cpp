// The status page over the real core, the real controllers and the stand-in service, in a network
// namespace of its own (run_in_netns.sh): what the page shows in each state the core can be in
// without a tunnel, the remote-desktop question before a connect, the protocol-change question
// while disconnected, and a second click on the server button while the first one runs.

#include "settings.h"
#include "support/gui/status_page_rig.h"
#include "support/netns_fixture.h"
#include "support/stand_in_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QScopeGuard>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTcpServer>
#include <QtTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace korvane::test;

namespace {

const QString GERMANY_1 = QStringLiteral("de-1");
// The stand-in's server that has no OpenVPN address.
const QString NO_OPENVPN_SERVER = QStringLiteral("us-1");
const QString NETWORK_UNAVAILABLE = QStringLiteral("The network is unavailable.");
const QString RDP_TEXT = QStringLiteral("A running remote desktop (RDP) service was detected.");
const quint16 REMOTE_DESKTOP_PORT = 3389;

/// Raises or drops CAP_NET_ADMIN in the calling thread's effective set: the program's test of
/// administrator rights asks the thread it runs on. Restored when the object goes.
class NetAdminRight
{
public:
    explicit NetAdminRight(bool effective) { set(effective); }
    ~NetAdminRight() { set(true); }

    static bool set(bool effective)
    {
        __user_cap_header_struct header{};
        header.version = _LINUX_CAPABILITY_VERSION_3;
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return false;
        const unsigned index = CAP_TO_INDEX(CAP_NET_ADMIN);
        if (effective)
            data[index].effective |= CAP_TO_MASK(CAP_NET_ADMIN);
        else
            data[index].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
        return syscall(SYS_capset, &header, data) == 0;
    }
};

/// One server of a list reply, as the service sends it.
QJsonObject serverEntry(int countryId, const QString& code, const QString& country,
                        const QString& name)
{
    return {{QStringLiteral("country"), QJsonObject{{QStringLiteral("id"), countryId},
                                                    {QStringLiteral("code"), code},
                                                    {QStringLiteral("name"), country}}},
            {QStringLiteral("is_recom"), true},
            {QStringLiteral("load"), 10},
            {QStringLiteral("name"), name},
            {QStringLiteral("config"), QJsonObject{{QStringLiteral("host"), "127.0.1.1"}}}};
}

/// Stores the server the next sign-in makes current.
void useServer(const QString& name)
{
    korvane::Settings().setServerName(name);
}

/// Whether the button's text fits inside the contents its style lays out.
bool textFits(const QPushButton* button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect contents =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const int needed = button->fontMetrics().horizontalAdvance(button->text());
    if (needed <= contents.width())
        return true;
    qWarning("'%s' needs %d px; the button has %d", qPrintable(button->text()), needed,
             contents.width());
    return false;
}

QJsonObject listReply(const QJsonArray& servers)
{
    const QJsonObject body{{QStringLiteral("data"), servers}};
    return {{QStringLiteral("body"),
             QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))}};
}

} // namespace

class TestStatusPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void disconnectedLooks_data();
    void disconnectedLooks();
    void connectingThenFailed();
    void lockdownIsSaid();
    void remoteDesktopQuestion_data();
    void remoteDesktopQuestion();
    void protocolChangeWhileDisconnectedAsksNothing();
    void secondServerButtonClickIsIgnored();
    void screenshots_data();
    void screenshots();

private:
    DesktopFixture fixture;
    StatusPageRig rig{fixture};
};

void TestStatusPage::initTestCase()
{
    const QByteArray unavailable = qgetenv("KORVANE_NETNS_UNAVAILABLE");
    if (!unavailable.isEmpty()) {
        if (e2eRequired())
            QFAIL(unavailable.constData());
        QSKIP(unavailable.constData());
    }
    // Connect attempts start here; they must never reach the machine's own network.
    assertNotHostNetns();
    fixture.protocolsAllowed = true;
    fixture.serviceTimeoutMs = 5000;
    QVERIFY2(fixture.start(), qPrintable(fixture.errorString()));
}

void TestStatusPage::init()
{
    QVERIFY(fixture.renewWithoutCore());
}

void TestStatusPage::cleanup()
{
    rig.tearDown();
    QCOMPARE(fixture.boxes->pendingAnswers(), 0);
    fixture.release();
}

void TestStatusPage::disconnectedLooks_data()
{
    QTest::addColumn<QJsonObject>("listOverride");
    QTest::addColumn<bool>("ipFails");
    QTest::addColumn<bool>("connectShown");
    QTest::addColumn<bool>("serverShown");
    QTest::addColumn<QString>("serverText");
    QTest::addColumn<QString>("ipText");
    QTest::addColumn<bool>("bigFlagShown");

    const QJsonObject normal;
    QTest::newRow("servers") << normal << false << true << true << GERMANY_1 << "127.0.0.1" << true;
    QTest::newRow("empty list") << listReply({}) << false << false << false << QString()
                                << "127.0.0.1" << true;
    QTest::newRow("public address unknown")
        << normal << true << true << true << GERMANY_1 << "Not determined" << false;
    const QString hostile = QStringLiteral("<b>Bold</b> & %1 <img src=x>");
    QTest::newRow("hostile name shown as it is")
        << listReply({serverEntry(1, "de", "Germany", hostile)}) << false << true << true << hostile
        << "127.0.0.1" << true;
}

void TestStatusPage::disconnectedLooks()
{
    QFETCH(QJsonObject, listOverride);
    QFETCH(bool, ipFails);
    QFETCH(bool, connectShown);
    QFETCH(bool, serverShown);
    QFETCH(QString, serverText);
    QFETCH(QString, ipText);
    QFETCH(bool, bigFlagShown);

    if (!listOverride.isEmpty()) {
        QVERIFY(fixture.service.overrideReply(QStringLiteral("/hotspots"), listOverride));
        QVERIFY(
            fixture.service.overrideReply(QStringLiteral("/hotspots/recommended"), listOverride));
    }
    qint64 nowMs = 0;
    korvane::ServerApi::setMonotonicClock([&nowMs] { return nowMs; });
    const auto steadyClockAgain =
        qScopeGuard([] { korvane::ServerApi::setMonotonicClock(nullptr); });
    useServer(GERMANY_1);
    QVERIFY(rig.signIn().success);
    if (ipFails) {
        QVERIFY(fixture.service.overrideReply(QStringLiteral("/ip/json"),
                                              {{QStringLiteral("status"), 500}}));
        QVERIFY(fixture.service.overrideReply(QStringLiteral("/ip"),
                                              {{QStringLiteral("status"), 500}}));
        // Later than the sign-in's answer would be served again: the page meets the failure.
        nowMs += korvane::ServerApi::IP_REUSE_MS;
    }
    fixture.service.skipLoggedRequests();
    rig.makePage();

    QCOMPARE(rig.shows("pushButtonConnect"), connectShown);
    QVERIFY(!rig.shows("pushButtonDisconnect"));
    QVERIFY(!rig.shows("pushButtonNextServer"));
    QVERIFY(!rig.button("pushButtonIp")->isEnabled());
    QCOMPARE(rig.shows("pushButtonChangeServer"), serverShown);
    QCOMPARE(rig.shows("labelNoServers"), !serverShown);
    if (serverShown)
        QCOMPARE(rig.find<ServerSelectionPushButton>("pushButtonChangeServer")->serverText(),
                 serverText);
    else
        QCOMPARE(rig.labelText("labelNoServers"), QStringLiteral("No available servers"));

    QVERIFY(rig.shows("iconNoGuarded"));
    QVERIFY(!rig.shows("iconGuarded"));
    QCOMPARE(rig.labelText("labelIsConnested"), QStringLiteral("Disconnected"));
    QCOMPARE(rig.labelText("labelIsProtected").trimmed(), QStringLiteral("Unprotected"));
    QVERIFY(rig.shows("labelYourIp"));
    QCOMPARE(rig.button("pushButtonIp")->text(), ipText);
    QCOMPARE(rig.shows("labelBigFlag"), bigFlagShown);
    // A country that is not known asks for no flag.
    for (const QString& path : fixture.service.requestedPaths())
        QVERIFY2(!path.endsWith(QStringLiteral("/.png")), qPrintable(path));
    QCOMPARE(fixture.boxes->boxes().size(), 0);
}

// With lockdown on and no tunnel, the page says the network is blocked, and why, where the
// address would be; switched off (authorized), the address is back.
void TestStatusPage::lockdownIsSaid()
{
    useServer(GERMANY_1);
    QVERIFY(rig.signIn().success);
    rig.makePage();
    korvane::VpnManager& core = *fixture.facade;
    core.setAuthorizer([] { return true; });
    const QString address = rig.button("pushButtonIp")->text();
    QVERIFY(core.setBlockWhenDisconnected(true));
    QCOMPARE(rig.button("pushButtonIp")->text(), QStringLiteral("Network blocked without VPN"));
    QVERIFY(!rig.shows("labelYourIp"));
    QVERIFY(core.setBlockWhenDisconnected(false));
    QCOMPARE(rig.button("pushButtonIp")->text(), address);
    QVERIFY(rig.shows("labelYourIp"));
}

void TestStatusPage::connectingThenFailed()
{
    // Only OpenVPN, to a server that has no OpenVPN address: the attempt fails at once.
    useServer(NO_OPENVPN_SERVER);
    QVERIFY(rig.signIn().success);
    fixture.facade->settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    rig.makePage();

    struct Seen
    {
        bool connectShown = false;
        bool disconnectShown = true;
        QString stateWord;
    };
    QVector<Seen> whileConnecting;
    QObject::connect(rig.page.get(), &Gui::StatusWidget::stateConnecting, rig.page.get(), [&] {
        whileConnecting.append({rig.shows("pushButtonConnect"), rig.shows("pushButtonDisconnect"),
                                rig.labelText("labelIsConnested")});
    });
    QSignalSpy disconnected(rig.page.get(), &Gui::StatusWidget::stateDisconnected);
    fixture.boxes->answer(QStringLiteral("OK"));
    QTest::mouseClick(rig.button("pushButtonConnect"), Qt::LeftButton);

    QCOMPARE(whileConnecting.size(), 1);
    QVERIFY(whileConnecting[0].connectShown);
    QVERIFY(!whileConnecting[0].disconnectShown);
    QCOMPARE(whileConnecting[0].stateWord, QStringLiteral("Disconnected"));

    QCOMPARE(fixture.facade->connection().mode(), korvane::ConnectionChain::Failed);
    QVERIFY(disconnected.count() >= 1);
    QVERIFY(rig.shows("pushButtonConnect"));
    QVERIFY(!rig.shows("pushButtonDisconnect"));
    QVERIFY(!rig.shows("pushButtonNextServer"));
    QVERIFY(rig.shows("iconNoGuarded"));
    QCOMPARE(rig.labelText("labelIsConnested"), QStringLiteral("Disconnected"));
    // The failure itself is the controller's box.
    QCOMPARE(fixture.boxes->boxes().size(), 1);
    QCOMPARE(fixture.boxes->boxes()[0].title, QStringLiteral("KORVANE"));
}

void TestStatusPage::remoteDesktopQuestion_data()
{
    QTest::addColumn<bool>("elevated");
    QTest::addColumn<bool>("listener");
    QTest::addColumn<int>("protocols");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("connects");

    const int ikev2 = int(ProtocolType::IKEv2);
    const int tcp = int(ProtocolType::OpenVpnTcp);
    const int automatic = 31;
    for (bool elevated : {false, true}) {
        for (bool listener : {false, true}) {
            for (int protocols : {ikev2, tcp, automatic}) {
                const bool asked = !elevated && listener && protocols == ikev2;
                const QString tag = QStringLiteral("%1, %2, protocols %3")
                                        .arg(elevated ? "elevated" : "not elevated",
                                             listener ? "listener" : "no listener")
                                        .arg(protocols);
                if (asked) {
                    QTest::newRow(qPrintable(tag + ", Continue"))
                        << elevated << listener << protocols << "Continue" << true << true;
                    QTest::newRow(qPrintable(tag + ", Cancel"))
                        << elevated << listener << protocols << "Cancel" << true << false;
                } else {
                    QTest::newRow(qPrintable(tag))
                        << elevated << listener << protocols << QString() << false << true;
                }
            }
        }
    }
}

void TestStatusPage::remoteDesktopQuestion()
{
    QFETCH(bool, elevated);
    QFETCH(bool, listener);
    QFETCH(int, protocols);
    QFETCH(QString, answer);
    QFETCH(bool, asked);
    QFETCH(bool, connects);

    QVERIFY(rig.signIn().success);
    fixture.facade->settings().setProtocolTypes(QFlags<ProtocolType>(protocols));
    rig.makePage();
    // An empty answer to the reachability probe ends every connect at its first step, with a box.
    QVERIFY(
        fixture.service.overrideReply(QStringLiteral("/"), {{QStringLiteral("body"), QString()}}));
    QTcpServer remoteDesktop;
    if (listener)
        QVERIFY(remoteDesktop.listen(QHostAddress::LocalHost, REMOTE_DESKTOP_PORT));
    NetAdminRight right(elevated);
    fixture.service.skipLoggedRequests();

    if (asked)
        fixture.boxes->answer(answer);
    if (connects)
        fixture.boxes->answer(QStringLiteral("OK"));
    QSignalSpy started(rig.page.get(), &Gui::AbstractContentPage::aboutToStartWaiting);
    QSignalSpy stopped(rig.page.get(), &Gui::AbstractContentPage::aboutToStopWaiting);
    QTest::mouseClick(rig.button("pushButtonConnect"), Qt::LeftButton);

    const QVector<ModalBoxAnswerer::Box>& boxes = fixture.boxes->boxes();
    QCOMPARE(boxes.size(), int(asked) + int(connects));
    if (asked) {
        QVERIFY2(boxes[0].text.startsWith(RDP_TEXT), qPrintable(boxes[0].text));
        QCOMPARE(boxes[0].title, QStringLiteral("KORVANE"));
        QCOMPARE(boxes[0].buttons, QStringList({"Continue", "Cancel"}));
    }
    if (connects)
        QCOMPARE(boxes.last().text, NETWORK_UNAVAILABLE);
    QCOMPARE(fixture.service.requestedPaths().contains(QStringLiteral("/")), connects);
    QCOMPARE(started.count(), 1);
    QCOMPARE(stopped.count(), 1);
}

void TestStatusPage::protocolChangeWhileDisconnectedAsksNothing()
{
    QVERIFY(rig.signIn().success);
    rig.makePage();
    fixture.service.skipLoggedRequests();
    QSignalSpy modes(&fixture.facade->connection(), &korvane::ConnectionChain::modeChanged);
    rig.page->onSettedNewProtocol();
    QCOMPARE(fixture.boxes->boxes().size(), 0);
    QCOMPARE(modes.count(), 0);
    QVERIFY(fixture.service.requestedPaths().isEmpty());
}

void TestStatusPage::secondServerButtonClickIsIgnored()
{
    QVERIFY(rig.signIn().success);
    rig.makePage();
    // The list refresh of the first click goes to the service and takes a while; the second click
    // lands inside it.
    korvane::ServerApi::resetSharedCaches();
    QJsonObject slow{{QStringLiteral("delay_ms"), 400}, {QStringLiteral("times"), 1}};
    QVERIFY(fixture.service.overrideReply(QStringLiteral("/hotspots"), slow));
    fixture.service.skipLoggedRequests();
    QPushButton* serverButton = rig.button("pushButtonChangeServer");
    QTimer::singleShot(100, serverButton,
                       [serverButton] { QTest::mouseClick(serverButton, Qt::LeftButton); });
    QTest::mouseClick(serverButton, Qt::LeftButton);

    QCOMPARE(fixture.viewManager.calls, QStringList{QStringLiteral("goToServerSelection")});
    QCOMPARE(fixture.service.requestedPaths().count(QStringLiteral("/hotspots")), 1);
}

void TestStatusPage::screenshots_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("connectText");
    QTest::addColumn<QString>("countryName");
    // Empty: the address, as the stand-in sees it; else lockdown is on and the page says so.
    QTest::addColumn<QString>("blockedText");
    // The service names the country of the address in English; a Russian interface names it
    // in Russian.
    const QString usEng = QStringLiteral("United States");
    const QString usRus = QStringLiteral("Соединенные Штаты");
    QTest::newRow("eng") << "eng"
                         << "Connect" << usEng << QString();
    QTest::newRow("rus") << "rus"
                         << "Подключить" << usRus << QString();
    QTest::newRow("eng_lockdown") << "eng"
                                  << "Connect" << usEng << "Network blocked without VPN";
    QTest::newRow("rus_lockdown") << "rus"
                                  << "Подключить" << usRus
                                  << QStringLiteral("Сеть заблокирована без VPN");
}

// Each picture is looked at; what can be measured is also checked: the address line's text fits
// inside its button, as the style lays the button out, the button inside the page, and the page
// is no wider than the window it is made for.
void TestStatusPage::screenshots()
{
    QFETCH(QString, language);
    QFETCH(QString, connectText);
    QFETCH(QString, blockedText);
    useServer(GERMANY_1);
    QVERIFY(rig.signIn().success);
    rig.makePage();
    const int width = rig.page->width();
    rig.setLanguage(language);
    if (!blockedText.isEmpty()) {
        fixture.facade->setAuthorizer([] { return true; });
        QVERIFY(fixture.facade->setBlockWhenDisconnected(true));
        QCOMPARE(rig.button("pushButtonIp")->text(), blockedText);
    }
    QFETCH(QString, countryName);
    QCOMPARE(rig.button("pushButtonConnect")->text(), connectText);
    QCOMPARE(rig.page->findChild<QLabel*>(QStringLiteral("labelCountryName"))->text(), countryName);
    QVERIFY(rig.saveScreenshot(QStringLiteral("status_") +
                               (blockedText.isEmpty() ? "disconnected_" : "lockdown_") + language));
    QPushButton* ip = rig.button("pushButtonIp");
    QVERIFY(textFits(ip));
    QVERIFY(rig.page->rect().contains(QRect(ip->mapTo(rig.page.get(), QPoint()), ip->size())));
    QCOMPARE(rig.page->width(), width);
    QVERIFY(rig.page->sizeHint().width() <= width);
}

QTEST_MAIN(TestStatusPage)
#include "test_status_page.moc"
