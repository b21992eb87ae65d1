#include "conn_fakes.h"
#include "connection_chain.h"
#include "fake_openvpn.h"
#include "kill_switcher.h"
#include "server_api.h"
#include "windows_platform.h"

#include <QtTest>

using korvane::ConnectionChain;
using korvane::ConnectionKeeper;
using korvane::KillSwitcher;

namespace {

const QString CA = QStringLiteral("-----BEGIN CERTIFICATE-----\nQ0E=\n-----END CERTIFICATE-----\n");
const QString KEY =
    QStringLiteral("-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n");

VpnServerInformation fullServer(const QString& name = QStringLiteral("de-1"))
{
    VpnServerInformation s;
    s.countryId = 1;
    s.available = true;
    s.name = name;
    s.host = name + QStringLiteral(".vpn.example.net");
    s.hasOvpnConfig = true;
    s.hasCredentials = true;
    s.userName = QStringLiteral("user");
    s.password = QStringLiteral("secret");
    return s;
}

QString qtr(const char* key)
{
    return QObject::tr(key);
}

/// "ADDRESS udp|tcp PORT" for each endpoint, in order.
QStringList endpointTexts(const QVector<korvane::os::VpnEndpoint>& endpoints)
{
    QStringList texts;
    for (const korvane::os::VpnEndpoint& endpoint : endpoints)
        texts << QStringLiteral("%1 %2 %3")
                     .arg(endpoint.address.toString(),
                          endpoint.transport == korvane::os::VpnEndpoint::Tcp ? "tcp" : "udp",
                          QString::number(endpoint.port));
    return texts;
}

/// The run's facts, as plain values a test row can set.
struct Facts
{
    bool ikev2Allowed = true;
    bool openVpnAllowed = true;
    bool admin = true;
    bool rdp = false;
    /// What host names resolve to.
    QHash<QString, QList<QHostAddress>> hosts;
    QVector<VpnServerInformation> listed;
    QStringList serviceUrls;
    QList<QHostAddress> resolvers;
};

} // namespace

/// One chain on fakes: the platform dials IKEv2, a scripted client stands in for OpenVPN.
struct Rig
{
    FakeServerApi api;
    FakeSettings settings;
    FakePlatform platform;
    Facts facts;
    FakeOpenVpn openvpn;
    KillSwitcher killSwitcher{api, platform, settings, 10};
    std::unique_ptr<ConnectionChain> chain;
    QVector<int> modes;

    explicit Rig(const QString& openvpnBehaviour = fake::failsFast(),
                 int asyncConnectLimitMs = ConnectionChain::Timing::ASYNC_CONNECT_LIMIT_MS,
                 int resolverWatchMs = ConnectionChain::Timing::RESOLVER_WATCH_MS,
                 int asyncPollMs = 20)
        : openvpn(openvpnBehaviour)
    {
        api.account.ca = CA;
        api.account.pbk = CA;
        api.account.prk = KEY;
        platform.sharedLog = openvpn.path(QStringLiteral("log"));
        ConnectionChain::Timing timing;
        timing.keeper.periodMs = 30;
        timing.keeper.checkBoundMs = 30;
        timing.reestablishPeriodMs = 150;
        timing.asyncPollMs = asyncPollMs;
        timing.asyncConnectLimitMs = asyncConnectLimitMs;
        timing.resolverWatchMs = resolverWatchMs;
        timing.inPlaceRetryPauseMs = 10;
        timing.ovpn.program = openvpn.program();
        timing.ovpn.recordPath = openvpn.path(QStringLiteral("record.json"));
        timing.ovpn.openConnectionTimeoutMs = 2000;
        timing.ovpn.serverRespondTimeMs = 1000;
        timing.ovpn.pollIntervalMs = 20;
        timing.ovpn.stopGraceMs = 500;
        ConnectionChain::Environment env;
        env.isIKEv2Allowed = [this] { return facts.ikev2Allowed; };
        env.isOpenVpnAllowed = [this] { return facts.openVpnAllowed; };
        env.isRunningAsAdministrator = [this] { return facts.admin; };
        env.isRdpListening = [this] { return facts.rdp; };
        env.resolveHost = [this](const QString& host) { return facts.hosts.value(host); };
        env.listedServers = [this] { return facts.listed; };
        env.serviceUrls = QStringList{QStringLiteral("http://198.18.100.1"),
                                      QStringLiteral("https://api.example.net:8443")};
        env.systemResolvers = [this] { return facts.resolvers; };
        chain.reset(new ConnectionChain(api, platform, settings, killSwitcher, env, timing));
        QObject::connect(chain.get(), &ConnectionChain::modeChanged,
                         [this] { modes << chain->mode(); });
        platform.takeCalls();
    }
};

class TestConnectionChain : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<ConnectionKeeper::BreakReason>(); }

    void defaults()
    {
        const ConnectionChain::Timing timing;
        QCOMPARE(timing.keeper.periodMs, ConnectionKeeper::CHECK_PERIOD_MS);
        QCOMPARE(timing.keeper.checkBoundMs, ConnectionKeeper::CHECK_BOUND_MS);
        QCOMPARE(timing.keeper.silenceLimitMs, ConnectionKeeper::SILENCE_LIMIT_MS);
        QCOMPARE(timing.keeper.unansweredLimit, ConnectionKeeper::UNANSWERED_LIMIT);
        QCOMPARE(timing.reestablishPeriodMs, 60000);
        QCOMPARE(timing.killSwitchWaitSec, 30);
        QCOMPARE(timing.asyncPollMs, 500);
        QCOMPARE(timing.asyncConnectLimitMs, 120000);
        Rig rig;
        QCOMPARE(rig.chain->mode(), ConnectionChain::Disconnected);
        QCOMPARE(rig.chain->modeText(), qtr("label.disconnected"));
    }

    void constructorClearsLeftoverDialUp()
    {
        FakeServerApi api;
        FakeSettings settings;
        FakePlatform platform;
        KillSwitcher killSwitcher(api, platform, settings);
        ConnectionChain chain(api, platform, settings, killSwitcher);
        QCOMPARE(platform.callsSoFar(), QStringList({"disconnect"}));
    }

    void protocolConnections()
    {
        FakeServerApi api;
        FakePlatform platform;
        korvane::OvpnConnection ovpn(api);
        ConnectionChain::OvpnTcpConnection tcp(ovpn);
        ConnectionChain::OvpnUdpConnection udp(ovpn);
        ConnectionChain::IKEv2Connection ikev2(platform, [] { return true; });
        ConnectionChain::L2tpConnection l2tp(platform);
        ConnectionChain::PptpConnection pptp(platform);
        QList<ConnectionChain::IConnection*> all = {&tcp, &udp, &ikev2, &l2tp, &pptp};
        QStringList names;
        for (auto* c : all) {
            names << c->name();
            QVERIFY(!c->supports(VpnServerInformation()));
        }
        QCOMPARE(names, QStringList({"Open VPN TCP", "Open VPN UDP", "IKEv2", "L2TP", "PPTP"}));
        VpnServerInformation dialUp = fullServer();
        dialUp.hasOvpnConfig = false;
        VpnServerInformation openVpnOnly = fullServer();
        openVpnOnly.hasCredentials = false;
        QVector<bool> dialUpSupported, openVpnSupported, async;
        for (auto* c : all) {
            dialUpSupported << c->supports(dialUp);
            openVpnSupported << c->supports(openVpnOnly);
            async << c->canAsyncConnect();
        }
        QCOMPARE(dialUpSupported, QVector<bool>({false, false, true, true, true}));
        QCOMPARE(openVpnSupported, QVector<bool>({true, true, false, false, false}));
        QCOMPARE(async, QVector<bool>({false, false, true, true, true}));
        dialUp.sharedKey = QStringLiteral("psk");
        QVERIFY(l2tp.connect(dialUp).success);
        QVERIFY(pptp.connect(dialUp).success);
        QVERIFY(ikev2.disconnect().success);
        QCOMPARE(platform.takeCalls(), QStringList({"l2tp", "pptp", "disconnect"}));
        QCOMPARE(ConnectionChain::ProtocolNames.disconnected, QStringLiteral("Disconnected"));
    }

    // The run's own facts come from the service client's permissions and the platform, read at
    // the moment the chain decides.
    void runEnvironmentFollowsTheRun()
    {
        const ConnectionChain::Environment env = ConnectionChain::runEnvironment();
        korvane::ServerApi::setIsOpenVpnAllowed(false);
        korvane::ServerApi::setIsIKEv2Allowed(false);
        QVERIFY(!env.isOpenVpnAllowed());
        QVERIFY(!env.isIKEv2Allowed());
        korvane::ServerApi::setIsOpenVpnAllowed(true);
        korvane::ServerApi::setIsIKEv2Allowed(true);
        QVERIFY(env.isOpenVpnAllowed());
        QVERIFY(env.isIKEv2Allowed());
        QCOMPARE(env.isRunningAsAdministrator(),
                 korvane::WindowsPlatform::isRunningAsAdministrator());
        QCOMPARE(env.isRdpListening(), korvane::WindowsPlatform::IsRdpListening());
    }

    void protocolsString_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("text");
        QTest::newRow("all") << 31 << "Open VPN TCP, Open VPN UDP, L2TP, PPTP, IKEv2";
        QTest::newRow("udp") << 4 << "Open VPN UDP";
        QTest::newRow("ikev2 and tcp") << 3 << "Open VPN TCP, IKEv2";
        QTest::newRow("none") << 0 << "";
    }
    void protocolsString()
    {
        QFETCH(int, flags);
        QFETCH(QString, text);
        QCOMPARE(ConnectionChain::protocolTypesString(QFlags<ProtocolType>(flags)), text);
    }

    // Which protocols the chain tries, and in which order, for every combination that matters.
    void protocolOrder_data()
    {
        QTest::addColumn<int>("protocols");
        QTest::addColumn<bool>("ikev2Allowed");
        QTest::addColumn<bool>("openVpnAllowed");
        QTest::addColumn<bool>("admin");
        QTest::addColumn<bool>("rdp");
        QTest::addColumn<QString>("order");
        QTest::newRow("auto, admin") << 31 << true << true << true << false << "IKEv2 udp tcp";
        QTest::newRow("auto, admin, rdp") << 31 << true << true << true << true << "IKEv2 udp tcp";
        QTest::newRow("auto, user, no rdp")
            << 31 << true << true << false << false << "IKEv2 udp tcp";
        QTest::newRow("auto, user, rdp") << 31 << true << true << false << true << "udp tcp";
        QTest::newRow("ikev2 only, user, rdp") << 1 << true << true << false << true << "IKEv2";
        QTest::newRow("ikev2 only, not allowed") << 1 << false << true << true << false << "";
        QTest::newRow("auto, ikev2 not allowed")
            << 31 << false << true << true << false << "udp tcp";
        QTest::newRow("auto, openvpn not allowed")
            << 31 << true << false << true << false << "IKEv2";
        QTest::newRow("auto, user, rdp, openvpn not allowed")
            << 31 << true << false << false << true << "";
        QTest::newRow("udp only") << 4 << true << true << true << false << "udp";
        QTest::newRow("tcp only") << 2 << true << true << false << true << "tcp";
        QTest::newRow("udp only, openvpn not allowed") << 4 << true << false << true << false << "";
        QTest::newRow("ikev2 and tcp, user, rdp") << 3 << true << true << false << true << "tcp";
        QTest::newRow("l2tp and pptp add nothing") << 24 << true << true << true << false << "";
    }
    void protocolOrder()
    {
        QFETCH(int, protocols);
        QFETCH(bool, ikev2Allowed);
        QFETCH(bool, openVpnAllowed);
        QFETCH(bool, admin);
        QFETCH(bool, rdp);
        QFETCH(QString, order);
        Rig rig;
        rig.facts = {ikev2Allowed, openVpnAllowed, admin, rdp, {}, {}, {}, {}};
        rig.settings.protocols = QFlags<ProtocolType>(protocols);
        rig.platform.ikev2Result = OperationResult(QStringLiteral("dial failed"));
        const OperationResult r = rig.chain->connect(fullServer());
        QVERIFY(!r.success);
        QCOMPARE(rig.openvpn.log().join(' '), order);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Failed);
        if (order.isEmpty())
            QCOMPARE(r.message,
                     qtr("warning.none_of_the_specified_protocol_settings_are_supported_by_the_"
                         "selected_server."));
    }

    void ikev2ToldWhetherElevated_data()
    {
        QTest::addColumn<bool>("admin");
        QTest::addColumn<QString>("call");
        QTest::newRow("admin") << true << "ikev2 de-1.vpn.example.net user secret admin";
        QTest::newRow("user") << false << "ikev2 de-1.vpn.example.net user secret notAdmin";
    }
    void ikev2ToldWhetherElevated()
    {
        QFETCH(bool, admin);
        QFETCH(QString, call);
        Rig rig;
        rig.facts.admin = admin;
        rig.settings.protocols = ProtocolType::IKEv2;
        QVERIFY(rig.chain->connect(fullServer()).success);
        QCOMPARE(rig.platform.callsSoFar().filter(QStringLiteral("ikev2")), QStringList({call}));
    }

    void failureSummary_data()
    {
        QTest::addColumn<int>("protocols");
        QTest::addColumn<QString>("message");
        QTest::newRow("auto") << 31 << qtr("warning.can_not_connect");
        QTest::newRow("udp") << 4 << qtr("warning.can_not_connect_by_protocol").arg("Open VPN UDP");
        QTest::newRow("ikev2 and udp")
            << 5 << qtr("warning.can_not_connect_by_protocol").arg("Open VPN UDP, IKEv2");
    }
    void failureSummary()
    {
        QFETCH(int, protocols);
        QFETCH(QString, message);
        Rig rig;
        rig.settings.protocols = QFlags<ProtocolType>(protocols);
        rig.platform.ikev2Result = OperationResult(QStringLiteral("dial failed"));
        const OperationResult r = rig.chain->connect(fullServer());
        QCOMPARE(r.success, false);
        QCOMPARE(int(r.code), int(OperationResult::Ordinary));
        QCOMPARE(r.message, message);
        QCOMPARE(rig.modes, QVector<int>({0, 5}));
        // Nothing is current afterwards: a disconnect has nothing to do.
        QVERIFY(rig.chain->disconnect().success);
        QCOMPARE(rig.modes, QVector<int>({0, 5}));
    }

    void connectAndReconnectModes()
    {
        Rig rig;
        QVERIFY(rig.chain->connect(fullServer()).success);
        QCOMPARE(rig.modes, QVector<int>({0, 1}));
        QCOMPARE(rig.chain->modeText(), qtr("label.connected"));
        rig.modes.clear();
        QVERIFY(rig.chain->connect(fullServer()).success);
        QCOMPARE(rig.modes, QVector<int>({2, 0, 1}));
        rig.modes.clear();
        QVERIFY(rig.chain->disconnect().success);
        QCOMPARE(rig.modes, QVector<int>({2}));
    }

    void unprotectedAfterConnectTriesNext_data()
    {
        QTest::addColumn<int>("ipCode");
        QTest::addColumn<bool>("isProtected");
        QTest::newRow("lookup fails") << 1 << false;
        QTest::newRow("not protected") << 0 << false;
    }
    void unprotectedAfterConnectTriesNext()
    {
        QFETCH(int, ipCode);
        QFETCH(bool, isProtected);
        Rig rig(fake::completes());
        rig.settings.protocols =
            QFlags<ProtocolType>(ProtocolType::IKEv2) | ProtocolType::OpenVpnUdp;
        rig.api.ipQueue << FakeServerApi::ipResult(ipCode, isProtected);
        QVERIFY(rig.chain->connect(fullServer()).success);
        QCOMPARE(rig.openvpn.log().join(' '), QStringLiteral("IKEv2 udp"));
        QVERIFY(rig.platform.callsSoFar().contains("disconnect")); // IKEv2 taken down
        QVERIFY(rig.openvpn.lastAlive());
        QVERIFY(rig.chain->disconnect().success);
        QVERIFY(!rig.openvpn.lastAlive());
    }

    // A tunnel that comes up gets the rules that keep traffic inside it: IPv6 outside it blocked
    // always, and with the kill switch on only the server's own ports let out; a disconnect
    // lifts them.
    void tunnelRulesFollowTheTunnel_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QStringList>("endpoints");
        QTest::addColumn<QString>("device"); // the tunnel's own, as its protocol reports it
        const QString ip = QStringLiteral("198.18.2.2");
        const QString ipsec = QStringLiteral("ipsec0");
        QTest::newRow("IKEv2, kill switch off")
            << int(ProtocolType::IKEv2) << false << ip
            << QStringList{"198.18.2.2 udp 500", "198.18.2.2 udp 4500"} << ipsec;
        QTest::newRow("IKEv2, kill switch on")
            << int(ProtocolType::IKEv2) << true << ip
            << QStringList{"198.18.2.2 udp 500", "198.18.2.2 udp 4500"} << ipsec;
        QTest::newRow("OpenVPN UDP") << int(ProtocolType::OpenVpnUdp) << true << ip
                                     << QStringList{"198.18.2.2 udp 1194"} << QString();
        QTest::newRow("OpenVPN TCP, a host name with two addresses")
            << int(ProtocolType::OpenVpnTcp) << true << "de-1.vpn.example.net"
            << QStringList{"198.18.2.7 tcp 1194", "2001:db8::7 tcp 1194"} << QString();
        QTest::newRow("a host name that does not resolve: nothing let out")
            << int(ProtocolType::OpenVpnUdp) << true << "nowhere.example.net" << QStringList()
            << QString();
    }
    void tunnelRulesFollowTheTunnel()
    {
        QFETCH(int, protocol);
        QFETCH(bool, killSwitch);
        QFETCH(QString, host);
        QFETCH(QStringList, endpoints);
        QFETCH(QString, device);
        Rig rig(fake::completes());
        rig.platform.dialResolvers.device = QStringLiteral("ipsec0");
        rig.facts.hosts.insert(QStringLiteral("de-1.vpn.example.net"),
                               {QHostAddress(QStringLiteral("198.18.2.7")),
                                QHostAddress(QStringLiteral("2001:db8::7"))});
        rig.settings.protocols = QFlags<ProtocolType>(ProtocolType(protocol));
        rig.settings.killSwitch = killSwitch;
        VpnServerInformation server = fullServer();
        server.host = host;
        QVERIFY(rig.chain->connect(server).success);
        // With the kill switch on, the connect itself was blocked but for the server's ports.
        QCOMPARE(rig.platform.guards.size(), killSwitch ? 2 : 1);
        if (killSwitch) {
            const korvane::os::FirewallPolicy& connecting = rig.platform.guards.first();
            QCOMPARE(int(connecting.state), int(korvane::os::TunnelState::Connecting));
            QVERIFY(connecting.killSwitch);
            QVERIFY(!connecting.serviceEndpoints.isEmpty());
        }
        const korvane::os::FirewallPolicy& laid = rig.platform.guards.last();
        QCOMPARE(int(laid.state), int(korvane::os::TunnelState::Connected));
        QCOMPARE(laid.killSwitch, killSwitch);
        QCOMPARE(laid.tunnelDevice, device);
        QCOMPARE(endpointTexts(laid.endpoints), endpoints);
        QVERIFY(rig.platform.guarded);
        QVERIFY(rig.chain->disconnect().success);
        QVERIFY(!rig.platform.guarded);
        QCOMPARE(rig.platform.unguards, 1);
    }

    // Ticking the kill switch while connected arms the tunnel's rules at once, and unticking it
    // goes back to the connected-only rules; while disconnected nothing is laid.
    void killSwitchChangedWhileConnected_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("ticks"); // the setting after each change, '1' on, '0' off
        QTest::addColumn<QString>("laid");  // each policy laid since connecting: 'a' armed, 'o' not
        QTest::newRow("ticked while connected") << true << "1"
                                                << "oa";
        QTest::newRow("ticked and unticked") << true << "10"
                                             << "oao";
        QTest::newRow("disconnected: nothing laid") << false << "10"
                                                    << "o";
    }
    void killSwitchChangedWhileConnected()
    {
        QFETCH(bool, connected);
        QFETCH(QString, ticks);
        QFETCH(QString, laid);
        Rig rig(fake::completes());
        rig.settings.protocols = ProtocolType::IKEv2;
        rig.platform.dialResolvers.device = QStringLiteral("ipsec0");
        VpnServerInformation server = fullServer();
        server.host = QStringLiteral("198.18.2.2");
        QVERIFY(rig.chain->connect(server).success);
        if (!connected)
            QVERIFY(rig.chain->disconnect().success);
        for (const QChar tick : ticks) {
            rig.settings.killSwitch = tick == QLatin1Char('1');
            rig.chain->killSwitchChanged();
        }
        QString seen;
        for (const korvane::os::FirewallPolicy& policy : rig.platform.guards) {
            seen += policy.killSwitch ? QLatin1Char('a') : QLatin1Char('o');
            QCOMPARE(policy.tunnelDevice, QStringLiteral("ipsec0"));
            QCOMPARE(policy.endpoints.size(), 2); // the server's IKE ports, armed or not
        }
        QCOMPARE(seen, laid);
        QCOMPARE(rig.platform.guarded, connected);
        QCOMPARE(rig.chain->mode(),
                 connected ? ConnectionChain::Connected : ConnectionChain::Disconnected);
    }

    // After a cut, re-establishing may reach the list's VPN servers, the service and, with host
    // names to look up, the system's resolvers, nothing else: those rules go in before the cut
    // is lifted. Up again, the tunnel's own rules follow; failed, the network is left open as a
    // failed connect after a cut always left it.
    void reestablishingAfterACut_data()
    {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("re-established") << true;
        QTest::newRow("failed") << false;
    }
    void reestablishingAfterACut()
    {
        QFETCH(bool, succeeds);
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        rig.settings.killSwitch = true;
        VpnServerInformation current = fullServer();
        current.host = QStringLiteral("198.18.2.2");
        VpnServerInformation named = fullServer(QStringLiteral("nl-1"));
        rig.facts.listed = {current, named};
        rig.facts.hosts.insert(named.host, {QHostAddress(QStringLiteral("198.18.2.9"))});
        rig.facts.hosts.insert(QStringLiteral("api.example.net"),
                               {QHostAddress(QStringLiteral("198.18.100.2"))});
        rig.facts.resolvers = {QHostAddress(QStringLiteral("198.18.1.1"))};
        QVERIFY(rig.chain->connect(current).success);
        rig.chain->onBreakDetected(ConnectionKeeper::NotProtected);
        QVERIFY(rig.killSwitcher.isInternetOff());
        rig.platform.networkEvents.clear();
        if (!succeeds)
            rig.platform.ikev2Result = OperationResult(QStringLiteral("dial failed"));

        QCOMPARE(rig.chain->connect(current).success, succeeds);
        // Connecting and connected before the cut; re-establishing, connecting and (when it
        // succeeds) connected after it.
        QCOMPARE(rig.platform.guards.size(), succeeds ? 5 : 4);
        const korvane::os::FirewallPolicy& reestablishing = rig.platform.guards.at(2);
        QCOMPARE(int(reestablishing.state), int(korvane::os::TunnelState::Reestablishing));
        QVERIFY(reestablishing.killSwitch);
        QStringList seen = endpointTexts(reestablishing.serviceEndpoints);
        seen.sort();
        QStringList expected{"198.18.2.2 udp 500",    "198.18.2.2 udp 4500", "198.18.2.2 udp 1194",
                             "198.18.2.2 tcp 1194",   "198.18.2.9 udp 500",  "198.18.2.9 udp 4500",
                             "198.18.2.9 udp 1194",   "198.18.2.9 tcp 1194", "198.18.100.1 tcp 80",
                             "198.18.100.2 tcp 8443", "198.18.1.1 udp 53",   "198.18.1.1 tcp 53"};
        expected.sort();
        QCOMPARE(seen, expected);
        QCOMPARE(rig.platform.networkEvents.mid(0, 2), QStringList({"guard", "turnOn"}));
        QCOMPARE(rig.platform.guarded, succeeds);
        if (succeeds)
            QCOMPARE(rig.platform.guards.last().endpoints.size(), 2); // the tunnel's own again
    }

    // Under lockdown the service's requests (a sign-in, the lists) and a connect, whatever the
    // kill switch says, get out through a connecting block: the resolvers alone first while
    // names must be looked up, then the addresses found. The service's way closes after its
    // requests; a connect's gives way to the tunnel's rules.
    void lockdownLetsTheServiceOut_data()
    {
        QTest::addColumn<bool>("lockdown");
        QTest::addColumn<bool>("connect");     // else the service's way alone
        QTest::addColumn<QStringList>("laid"); // each policy: its state, then its endpoints
        QTest::addColumn<QStringList>("events");
        const QString resolvers = QStringLiteral("198.18.1.1 udp 53, 198.18.1.1 tcp 53");
        const QString service = QStringLiteral("198.18.100.1 tcp 80, 198.18.100.2 tcp 8443, ");
        QTest::newRow("sign-in under lockdown")
            << true << false
            << QStringList{"connecting: " + resolvers, "connecting: " + service + resolvers}
            << QStringList{"guard", "guard", "unguard"};
        QTest::newRow("sign-in without lockdown: nothing laid")
            << false << false << QStringList() << QStringList();
        QTest::newRow("connect under lockdown, kill switch off")
            << true << true
            << QStringList{"connecting: " + resolvers,
                           "connecting: 198.18.2.2 udp 500, 198.18.2.2 udp 4500, 198.18.2.2 udp "
                           "1194, 198.18.2.2 tcp 1194, " +
                               service + resolvers,
                           "connected: "}
            << QStringList{"turnOn", "guard", "guard", "guard"};
    }
    void lockdownLetsTheServiceOut()
    {
        QFETCH(bool, lockdown);
        QFETCH(bool, connect);
        QFETCH(QStringList, laid);
        QFETCH(QStringList, events);
        Rig rig(fake::completes());
        rig.settings.protocols = ProtocolType::IKEv2;
        rig.settings.blockWhenDisconnected = lockdown;
        rig.facts.hosts.insert(QStringLiteral("api.example.net"),
                               {QHostAddress(QStringLiteral("198.18.100.2"))});
        rig.facts.resolvers = {QHostAddress(QStringLiteral("198.18.1.1"))};
        VpnServerInformation server = fullServer();
        server.host = QStringLiteral("198.18.2.2");
        if (connect) {
            QVERIFY(rig.chain->connect(server).success);
            // The chain's own rules stay while connected: a service's way has nothing to open.
            QVERIFY(!rig.chain->openServiceWay());
        } else {
            QCOMPARE(rig.chain->openServiceWay(), lockdown);
            rig.chain->closeServiceWay();
        }
        QStringList seen;
        for (const korvane::os::FirewallPolicy& policy : rig.platform.guards) {
            QCOMPARE(policy.killSwitch, policy.state == korvane::os::TunnelState::Connecting);
            const QString state = policy.state == korvane::os::TunnelState::Connecting
                                      ? QStringLiteral("connecting: ")
                                      : QStringLiteral("connected: ");
            seen << state + endpointTexts(policy.serviceEndpoints).join(QStringLiteral(", "));
        }
        QCOMPARE(seen, laid);
        QCOMPARE(rig.platform.networkEvents, events);
        QCOMPARE(rig.platform.guarded, connect);
    }

    // A chain that goes without a disconnect (the program ends) lifts its rules.
    void chainGoneLiftsItsRules()
    {
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        rig.settings.killSwitch = true;
        QVERIFY(rig.chain->connect(fullServer()).success);
        QVERIFY(rig.platform.guarded);
        rig.chain.reset();
        QVERIFY(!rig.platform.guarded);
    }

    // Rules that a run which ended without lifting them left are lifted when the next run's chain
    // is made, before anything connects; none in place: nothing to lift.
    void tunnelRulesLeftBehindAreLifted()
    {
        Rig rig;
        QCOMPARE(rig.platform.unguards, 0);
        rig.platform.guarded = true;
        ConnectionChain::Environment env;
        env.isIKEv2Allowed = [] { return true; };
        env.isOpenVpnAllowed = [] { return true; };
        env.isRunningAsAdministrator = [] { return true; };
        env.isRdpListening = [] { return false; };
        ConnectionChain next(rig.api, rig.platform, rig.settings, rig.killSwitcher, env,
                             ConnectionChain::Timing());
        QVERIFY(!rig.platform.guarded);
        QCOMPARE(rig.platform.unguards, 1);
    }

    void unreachableNetwork()
    {
        Rig rig;
        rig.api.internet = false;
        const OperationResult r = rig.chain->connect(fullServer());
        QCOMPARE(int(r.code), int(OperationResult::NetworkUnreachable));
        QCOMPARE(r.message, rig.chain->tr("warning.connection_problems_check_internet_connection"));
        QVERIFY(rig.modes.isEmpty());

        rig.api.internet = true;
        QVERIFY(rig.chain->connect(fullServer()).success);
        rig.modes.clear();
        rig.api.internet = false;
        QCOMPARE(int(rig.chain->connect(fullServer()).code),
                 int(OperationResult::NetworkUnreachable));
        QCOMPARE(rig.modes, QVector<int>({2}));
    }

    // A connect or disconnect arriving while a connect runs is refused, never reported as done.
    void requestsDuringConnectRefused()
    {
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        // The dial lasts until both requests have been made, however long they take to come.
        rig.platform.ikev2DelayMs = 60000;
        OperationResult second, disconnect;
        QTimer::singleShot(50, [&] {
            second = rig.chain->connect(fullServer(QStringLiteral("fr-1")));
            disconnect = rig.chain->disconnect();
            rig.platform.releaseDial();
        });
        QVERIFY(rig.chain->connect(fullServer()).success);
        QCOMPARE(second.success, false);
        QCOMPARE(second.message, qtr("label.connection_opens"));
        QCOMPARE(disconnect.success, false);
        QCOMPARE(disconnect.message, qtr("label.connection_opens"));
        QCOMPARE(rig.platform.count("ikev2 de-1.vpn.example.net user secret admin"), 1);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Connected);
    }

    // The wait for an asynchronous dial ends with the dial, not at its next look at the limit.
    void asyncDialEndsTheWait_data()
    {
        QTest::addColumn<bool>("dialSucceeds");
        QTest::newRow("dial comes up") << true;
        QTest::newRow("dial fails") << false;
    }

    void asyncDialEndsTheWait()
    {
        QFETCH(bool, dialSucceeds);
        // Longer than the test may run: only the dial's end can end the wait.
        const int pollMs = 60000;
        Rig rig(fake::failsFast(), ConnectionChain::Timing::ASYNC_CONNECT_LIMIT_MS,
                ConnectionChain::Timing::RESOLVER_WATCH_MS, pollMs);
        rig.settings.protocols = ProtocolType::IKEv2;
        rig.platform.ikev2DelayMs = 60000;
        if (!dialSucceeds)
            rig.platform.ikev2Result = OperationResult(QStringLiteral("refused"));
        // Released once dialling, from the main thread: the connect is waiting by then.
        QTimer release;
        QObject::connect(&release, &QTimer::timeout, [&] {
            if (rig.platform.count(QStringLiteral("ikev2 de-1.vpn.example.net user secret admin")))
                rig.platform.releaseDial();
        });
        release.start(10);
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(rig.chain->connect(fullServer()).success, dialSucceeds);
        QVERIFY(elapsed.elapsed() < pollMs / 2); // a coarse timer may end a wait a little early
        QVERIFY(rig.platform.dialEndedEarly.load());
        QCOMPARE(rig.chain->mode(),
                 dialSucceeds ? ConnectionChain::Connected : ConnectionChain::Failed);
    }

    void keeperStartsAfterConnectAndReportsBreak()
    {
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        QSignalSpy reestablished(rig.chain.get(), &ConnectionChain::reestablishFinished);
        QVERIFY(rig.chain->connect(fullServer()).success);
        const int before = rig.api.ipCalls;
        QTRY_VERIFY_WITH_TIMEOUT(rig.api.ipCalls > before + 1, 2000); // the keeper checks
        rig.api.ipQueue << FakeServerApi::ipResult(0, false);
        QTRY_COMPARE_WITH_TIMEOUT(reestablished.count(), 1, 2000);
        QCOMPARE(reestablished.first().first().toBool(), true);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Connected);
    }

    // Whenever a tunnel comes up or goes down, or the network is cut or given back, the service
    // client is told before its next lookup, so no lookup rides a connection or an answer of
    // another way out.
    void lookupsFollowTheWayOut_data()
    {
        QTest::addColumn<int>("protocols");
        QTest::addColumn<bool>("firstUnprotected");
        QTest::addColumn<bool>("killSwitch");
        QTest::newRow("OpenVPN") << int(ProtocolType::OpenVpnUdp) << false << false;
        QTest::newRow("IKEv2") << int(ProtocolType::IKEv2) << false << false;
        QTest::newRow("IKEv2 unprotected, then OpenVPN")
            << int(ProtocolType::IKEv2 | ProtocolType::OpenVpnUdp) << true << false;
        QTest::newRow("kill switch cut") << int(ProtocolType::IKEv2) << false << true;
    }
    void lookupsFollowTheWayOut()
    {
        QFETCH(int, protocols);
        QFETCH(bool, firstUnprotected);
        QFETCH(bool, killSwitch);
        Rig rig(fake::completes());
        rig.settings.protocols = QFlags<ProtocolType>(protocols);
        rig.settings.killSwitch = killSwitch;
        rig.platform.turnOnChanges = true;
        const auto wayOut = [&rig] {
            const bool tunnel = rig.openvpn.lastAlive() || rig.platform.tunnels > 0;
            return QStringLiteral("tunnel %1, cut %2")
                .arg(tunnel ? "yes" : "no", rig.killSwitcher.isInternetOff() ? "yes" : "no");
        };
        QString told = wayOut();
        QStringList stale;
        rig.api.onPathChanged = [&] { told = wayOut(); };
        rig.api.onReceiveIp = [&] {
            if (wayOut() != told)
                stale << QStringLiteral("a lookup over %1, told of %2").arg(wayOut(), told);
        };
        if (firstUnprotected)
            rig.api.ipQueue << FakeServerApi::ipResult(0, false);
        QVERIFY(rig.chain->connect(fullServer()).success);
        const int connected = rig.api.ipCalls;
        QTRY_VERIFY_WITH_TIMEOUT(rig.api.ipCalls > connected + 1, 2000); // the keeper checks
        rig.api.ip = FakeServerApi::ipResult(0, false);
        rig.chain->onBreakDetected(ConnectionKeeper::NotProtected);
        rig.api.ip = FakeServerApi::protectedIp();
        QVERIFY(rig.chain->connect(fullServer()).success);
        QVERIFY(rig.chain->disconnect().success);
        QCOMPARE(told, QStringLiteral("tunnel no, cut no"));
        QVERIFY2(stale.isEmpty(), qPrintable(stale.join('\n')));
    }

    // A "no internet" break whose public IP still says protected keeps the connection.
    void noInternetBreakStillProtected()
    {
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        QVERIFY(rig.chain->connect(fullServer()).success);
        rig.platform.takeCalls();
        rig.modes.clear();
        QSignalSpy expired(rig.chain.get(), &ConnectionChain::protocolsExpired);
        rig.chain->onBreakDetected(ConnectionKeeper::NoInternet);
        QCOMPARE(rig.modes, QVector<int>({1}));
        // The confirming check has the keeper's short bound, not the service's long one.
        QCOMPARE(rig.api.lastIpBoundMs, 30);
        QVERIFY(rig.platform.callsSoFar().isEmpty()); // nothing torn down
        QCOMPARE(expired.count(), 0);
        const int before = rig.api.ipCalls;
        QTRY_VERIFY_WITH_TIMEOUT(rig.api.ipCalls > before, 2000); // keeper running again
        // Torn down later, it really goes: the connection stayed current.
        rig.modes.clear();
        QVERIFY(rig.chain->disconnect().success);
        QCOMPARE(rig.modes, QVector<int>({2}));
        QCOMPARE(rig.platform.count("disconnect"), 1);
    }

    // The helper that carried the tunnel left the bus: the connection is over, with no cut and no
    // re-establishment. The helper is called again at once (the bus starts a new one, which
    // clears what the gone one left) before the chain says Disconnected; a cut stays as it is.
    void helperLeavingEndsTheConnection_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("cut");
        QTest::newRow("connected") << true << false << false;
        QTest::newRow("connected, kill switch on") << true << true << false;
        QTest::newRow("cut") << true << true << true;
        QTest::newRow("not connected") << false << false << false;
    }
    void helperLeavingEndsTheConnection()
    {
        QFETCH(bool, connected);
        QFETCH(bool, killSwitch);
        QFETCH(bool, cut);
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        rig.settings.killSwitch = killSwitch;
        if (connected)
            QVERIFY(rig.chain->connect(fullServer()).success);
        if (cut) {
            rig.chain->onBreakDetected(ConnectionKeeper::NotProtected);
            QVERIFY(rig.chain->isKillswitched());
        }
        const ConnectionChain::Mode before = rig.chain->mode();
        rig.platform.takeCalls();
        rig.platform.resolverCalls.clear();
        rig.modes.clear();
        QStringList resolverCallsAtModeChange;
        QObject::connect(rig.chain.get(), &ConnectionChain::modeChanged,
                         [&] { resolverCallsAtModeChange = rig.platform.resolverCalls; });
        QSignalSpy started(rig.chain.get(), &ConnectionChain::reestablishStarted);
        rig.chain->onHelperLeft();
        const bool tunnelWasUp = connected && !cut;
        QCOMPARE(rig.chain->mode(), tunnelWasUp ? ConnectionChain::Disconnected : before);
        QCOMPARE(rig.modes, tunnelWasUp ? QVector<int>({2}) : QVector<int>());
        // Called again, unless nothing of a tunnel was there: leftovers cleared, never the cut.
        const bool calledAgain = connected;
        QCOMPARE(rig.platform.callsSoFar(),
                 calledAgain ? QStringList{QStringLiteral("disconnect")} : QStringList());
        QCOMPARE(rig.platform.resolverCalls,
                 calledAgain ? QStringList{QStringLiteral("restore")} : QStringList());
        if (tunnelWasUp)
            QCOMPARE(resolverCallsAtModeChange, QStringList{QStringLiteral("restore")});
        QVERIFY(!rig.platform.guarded);
        QCOMPARE(rig.chain->isKillswitched(), cut);
        QCOMPARE(started.count(), 0);
        // Nothing current is left to tear down; the next connect starts afresh.
        rig.platform.takeCalls();
        QVERIFY(rig.chain->disconnect().success);
        QVERIFY(rig.platform.callsSoFar().isEmpty());
    }

    void noInternetBreakWithNothingCurrentIsNotConnected()
    {
        Rig rig;
        rig.settings.killSwitch = true;
        rig.chain->onBreakDetected(ConnectionKeeper::NoInternet);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Failed);
        QCOMPARE(rig.api.ipCalls, 0);
    }

    // With the kill switch on, the network is cut before the tunnel is taken down.
    void killSwitchBreak_data()
    {
        QTest::addColumn<int>("reason");
        QTest::newRow("not protected") << int(ConnectionKeeper::NotProtected);
        QTest::newRow("no internet, not protected") << int(ConnectionKeeper::NoInternet);
    }
    void killSwitchBreak()
    {
        QFETCH(int, reason);
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        rig.settings.killSwitch = true;
        QVERIFY(rig.chain->connect(fullServer()).success);
        rig.platform.takeCalls();
        rig.modes.clear();
        rig.api.ip = FakeServerApi::ipResult(0, false);
        QVector<bool> killswitchedSeen;
        QObject::connect(rig.chain.get(), &ConnectionChain::modeChanged,
                         [&] { killswitchedSeen << rig.chain->isKillswitched(); });
        QSignalSpy expired(rig.chain.get(), &ConnectionChain::protocolsExpired);
        QSignalSpy started(rig.chain.get(), &ConnectionChain::reestablishStarted);
        rig.chain->onBreakDetected(ConnectionKeeper::BreakReason(reason));
        QCOMPARE(rig.platform.callsSoFar(), QStringList({"turnOff", "disconnect"}));
        QCOMPARE(rig.modes, QVector<int>({2, 5}));
        QCOMPARE(killswitchedSeen, QVector<bool>({true, true}));
        QCOMPARE(expired.count(), 1);
        QCOMPARE(started.count(), 0);
        QVERIFY(rig.chain->isKillswitched());
        QVERIFY(!rig.chain->sayKillSwitched());
        // The next connect brings the network back first.
        rig.api.ip = FakeServerApi::protectedIp();
        QVERIFY(rig.chain->connect(fullServer()).success);
        QCOMPARE(rig.platform.callsSoFar().at(2), QStringLiteral("turnOn"));
        QVERIFY(!rig.chain->isKillswitched());
    }

    void breakReestablishFails()
    {
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        QVERIFY(rig.chain->connect(fullServer()).success);
        rig.platform.ikev2Result = OperationResult(QStringLiteral("dial failed"));
        QSignalSpy started(rig.chain.get(), &ConnectionChain::reestablishStarted);
        QSignalSpy finished(rig.chain.get(), &ConnectionChain::reestablishFinished);
        QSignalSpy expired(rig.chain.get(), &ConnectionChain::protocolsExpired);
        rig.chain->onBreakDetected(ConnectionKeeper::NotProtected);
        QCOMPARE(started.count(), 1);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
        QCOMPARE(expired.count(), 1);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Failed);

        // A second break while the retry is pending restarts the one timer: the retries that
        // follow are one period apart, never two at once.
        QVector<qint64> at;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(rig.chain.get(), &ConnectionChain::reestablishStarted,
                         [&] { at << clock.elapsed(); });
        rig.chain->onBreakDetected(ConnectionKeeper::NotProtected);
        QCOMPARE(at.size(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(at.size() >= 4, 5000);
        for (int i = 1; i < at.size(); ++i)
            QVERIFY2(at[i] - at[i - 1] >= 130, qPrintable(QString::number(at[i] - at[i - 1])));

        // The retry that succeeds ends the series.
        rig.platform.ikev2Result = OperationResult();
        QTRY_VERIFY_WITH_TIMEOUT(finished.last().first().toBool(), 2000);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Connected);
        const int attempts = started.count();
        QTest::qWait(400);
        QCOMPARE(started.count(), attempts);
    }

    void pendingRetryCleared_data()
    {
        QTest::addColumn<int>("how");
        QTest::newRow("disconnect") << 0;
        QTest::newRow("server changed") << 1;
    }
    void pendingRetryCleared()
    {
        QFETCH(int, how);
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        QVERIFY(rig.chain->connect(fullServer()).success);
        rig.platform.ikev2Result = OperationResult(QStringLiteral("dial failed"));
        QSignalSpy started(rig.chain.get(), &ConnectionChain::reestablishStarted);
        rig.chain->onBreakDetected(ConnectionKeeper::NotProtected);
        QCOMPARE(started.count(), 1);
        if (how == 0)
            rig.chain->disconnect();
        else
            rig.chain->serverWasChanged(fullServer(QStringLiteral("fr-1")));
        QTest::qWait(400);
        QCOMPARE(started.count(), 1);
    }

    // A dial that outlives its limit is ended and awaited before the chain goes on; one that
    // comes up all the same is hung up, so there is never a tunnel beside the next one.
    void lateDialEndedBeforeTheChainGoesOn_data()
    {
        QTest::addColumn<bool>("hangUpEndsDial");
        QTest::addColumn<bool>("dialSucceeds");
        QTest::addColumn<int>("dialMs");
        // A dial that the hang-up ends would otherwise last longer than the test may run.
        QTest::newRow("hang-up ends the dial") << true << false << 60000;
        QTest::newRow("dial comes up anyway") << false << true << 600;
    }

    void lateDialEndedBeforeTheChainGoesOn()
    {
        QFETCH(bool, hangUpEndsDial);
        QFETCH(bool, dialSucceeds);
        QFETCH(int, dialMs);
        Rig rig(fake::completes(), 100);
        rig.settings.protocols =
            QFlags<ProtocolType>(ProtocolType::IKEv2) | ProtocolType::OpenVpnUdp;
        rig.platform.ikev2DelayMs = dialMs;
        rig.platform.hangUpEndsDial = hangUpEndsDial;
        rig.platform.logDialEnd = true;
        if (!dialSucceeds)
            rig.platform.ikev2Result = OperationResult(QStringLiteral("dial ended"));
        std::atomic<int> finished{0}; // emitted on the dialling thread
        QObject::connect(rig.chain.get(), &ConnectionChain::connectionFinished,
                         [&] { ++finished; });
        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(rig.chain->connect(fullServer()).success);
        // Ended by the hang-up, or awaited to its own end.
        QCOMPARE(rig.platform.dialEndedEarly.load(), hangUpEndsDial);
        QVERIFY(elapsed.elapsed() >= (hangUpEndsDial ? 0 : dialMs));
        QCOMPARE(finished.load(), 1);
        QCOMPARE(rig.openvpn.log().join(' '), QStringLiteral("IKEv2 IKEv2-end udp"));
        QCOMPARE(rig.platform.tunnels.load(), 0);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Connected);
    }

    void tunnelDnsFollowsEachTunnel_data()
    {
        QTest::addColumn<int>("protocols");
        QTest::addColumn<QStringList>("dialDns");
        QTest::addColumn<bool>("canSetDns");
        QTest::addColumn<bool>("firstUnprotected");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<QStringList>("calls");
        const int ikev2 = int(ProtocolType::IKEv2);
        const int udp = int(ProtocolType::OpenVpnUdp);
        QTest::newRow("IKEv2 hands out DNS")
            << ikev2 << QStringList{"198.19.53.1", "fd00::53"} << true << false << true
            << QStringList{"use ipsec0 198.19.53.1,fd00::53", "restore"};
        QTest::newRow("OpenVPN pushes DNS") << udp << QStringList{} << true << false << true
                                            << QStringList{"use tun7 10.8.0.1", "restore"};
        QTest::newRow("no DNS handed out: the system's stay")
            << ikev2 << QStringList{} << true << false << true << QStringList{"restore"};
        QTest::newRow("DNS cannot be set: no tunnel is used")
            << (ikev2 | udp) << QStringList{"198.19.53.1"} << false << false << false
            << QStringList{"use ipsec0 198.19.53.1", "restore", "use tun7 10.8.0.1", "restore"};
        QTest::newRow("unprotected: its DNS goes with it")
            << (ikev2 | udp) << QStringList{"198.19.53.1"} << true << true << true
            << QStringList{"use ipsec0 198.19.53.1", "restore", "use tun7 10.8.0.1", "restore"};
    }
    void tunnelDnsFollowsEachTunnel()
    {
        QFETCH(int, protocols);
        QFETCH(QStringList, dialDns);
        QFETCH(bool, canSetDns);
        QFETCH(bool, firstUnprotected);
        QFETCH(bool, connects);
        QFETCH(QStringList, calls);
        Rig rig("echo \"PUSH: Received control message: 'PUSH_REPLY,redirect-gateway def1,"
                "dhcp-option DNS 10.8.0.1'\"\n"
                "echo 'TUN/TAP device tun7 opened'\n"
                "echo 'Initialization Sequence Completed'\nexec sleep 30");
        rig.settings.protocols = QFlags<ProtocolType>(QFlag(protocols));
        rig.platform.dialResolvers.device = QStringLiteral("ipsec0");
        for (const QString& server : dialDns)
            rig.platform.dialResolvers.servers << QHostAddress(server);
        rig.platform.useResolversResult = canSetDns;
        if (firstUnprotected)
            rig.api.ipQueue << FakeServerApi::ipResult(0, false);
        rig.platform.resolverCalls.clear();

        QCOMPARE(rig.chain->connect(fullServer()).success, connects);
        if (connects) {
            QCOMPARE(rig.platform.resolversInForce.isEmpty(), calls.size() == 1);
            // Lookups beside the tunnel are blocked exactly while its resolvers are in force.
            QVERIFY(!rig.platform.guards.isEmpty());
            QCOMPARE(rig.platform.guards.last().tunnelResolversOnly,
                     !rig.platform.resolversInForce.isEmpty());
            QVERIFY(rig.chain->disconnect().success);
        }
        QCOMPARE(rig.platform.resolverCalls, calls);
        QVERIFY(rig.platform.resolversInForce.isEmpty());
    }

    // While the tunnel's resolvers are in force the configuration is looked after (a rewrite
    // is put right below the seam); without them, and after the disconnect, nothing is.
    void resolversLookedAfterWhileConnected_data()
    {
        QTest::addColumn<QStringList>("dialDns");
        QTest::addColumn<bool>("rewritten");
        QTest::addColumn<bool>("watched");
        QTest::newRow("DNS handed out") << QStringList{"198.19.53.1"} << false << true;
        QTest::newRow("DNS handed out, then rewritten")
            << QStringList{"198.19.53.1"} << true << true;
        QTest::newRow("none handed out") << QStringList{} << false << false;
    }
    void resolversLookedAfterWhileConnected()
    {
        QFETCH(QStringList, dialDns);
        QFETCH(bool, rewritten);
        QFETCH(bool, watched);
        const int watchMs = 20;
        Rig rig(fake::completes(), ConnectionChain::Timing::ASYNC_CONNECT_LIMIT_MS, watchMs);
        rig.settings.protocols = ProtocolType::IKEv2;
        rig.platform.dialResolvers.device = QStringLiteral("ipsec0");
        for (const QString& server : dialDns)
            rig.platform.dialResolvers.servers << QHostAddress(server);
        rig.platform.resolverCalls.clear();
        QVERIFY(rig.chain->connect(fullServer()).success);
        if (rewritten) {
            rig.platform.rewriteNext = true;
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("resolver configuration was rewritten while "
                                                    "connected"));
        }
        if (watched)
            QTRY_VERIFY(rig.platform.resolverCalls.count(QStringLiteral("keep")) >= 2);
        else
            QTest::qWait(10 * watchMs); // time for looks that must not come
        QCOMPARE(rig.platform.resolverCalls.contains(QStringLiteral("keep")), watched);
        QVERIFY(rig.chain->disconnect().success);
        const QStringList calls = rig.platform.resolverCalls;
        QCOMPARE(calls.last(), QStringLiteral("restore"));
        QTest::qWait(5 * watchMs);
        QCOMPARE(rig.platform.resolverCalls, calls);
    }

    void theNextStartRestoresResolvers()
    {
        Rig rig;
        rig.platform.resolversInForce << QHostAddress("198.19.53.1"); // left by a killed run
        rig.platform.resolverCalls.clear();
        ConnectionChain nextStart(rig.api, rig.platform, rig.settings, rig.killSwitcher);
        QCOMPARE(rig.platform.resolverCalls, QStringList{"restore"});
        QVERIFY(rig.platform.resolversInForce.isEmpty());
    }

    void openVpnConnectsThroughChain()
    {
        Rig rig(fake::completes());
        rig.settings.protocols = ProtocolType::OpenVpnTcp;
        QVERIFY(rig.chain->connect(fullServer()).success);
        QCOMPARE(rig.openvpn.log(), QStringList({"tcp"}));
        QVERIFY(rig.openvpn.lastAlive());
        rig.chain.reset(); // the chain's end stops the client
        QVERIFY(!rig.openvpn.lastAlive());
    }

    // After a resume or a change of network the live tunnel comes up again on the same server
    // and protocol, with the block laid before the tunnel goes and never lifted until the
    // tunnel's own rules replace it. Failing, the break's road follows: the cut with the kill
    // switch on (laid before the block goes), the periodic re-establishment with it off.
    void inPlaceReestablishment_data()
    {
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QStringList>("network");
        QTest::addColumn<QVector<int>>("modes");

        const int connecting = ConnectionChain::Connecting;
        const int connected = ConnectionChain::Connected;
        const int failed = ConnectionChain::Failed;
        QTest::newRow("kill switch on, back")
            << true << true << QStringList{"guard", "guard"} << QVector<int>{connecting, connected};
        QTest::newRow("kill switch off, back") << false << true << QStringList{"guard", "guard"}
                                               << QVector<int>{connecting, connected};
        QTest::newRow("kill switch on, not back")
            << true << false << QStringList{"guard", "turnOff", "unguard"}
            << QVector<int>{connecting, failed};
        QTest::newRow("kill switch off, not back")
            << false << false << QStringList{"guard", "unguard"}
            << QVector<int>{connecting, failed};
    }
    void inPlaceReestablishment()
    {
        QFETCH(bool, killSwitch);
        QFETCH(bool, succeeds);
        QFETCH(QStringList, network);
        QFETCH(QVector<int>, modes);

        Rig rig;
        rig.settings.protocols = ALL_PROTOCOLS;
        rig.settings.killSwitch = killSwitch;
        VpnServerInformation server = fullServer();
        server.host = QStringLiteral("198.18.2.2");
        QVERIFY(rig.chain->connect(server).success);
        rig.platform.takeCalls();
        rig.platform.networkEvents.clear();
        rig.modes.clear();
        QSignalSpy started(rig.chain.get(), &ConnectionChain::reestablishStarted);
        QSignalSpy finished(rig.chain.get(), &ConnectionChain::reestablishFinished);
        QSignalSpy expired(rig.chain.get(), &ConnectionChain::protocolsExpired);
        if (!succeeds)
            rig.platform.ikev2Result = OperationResult(QStringLiteral("dial failed"));
        int asked = 0;
        // Two more attempts are allowed after the first has failed.
        QVERIFY(rig.chain->reestablishInPlace([&] { return ++asked <= 4; }));

        const QString dial = QStringLiteral("ikev2 198.18.2.2 user secret admin");
        QCOMPARE(rig.platform.count(dial), succeeds ? 1 : 3);
        // The same protocol only: OpenVPN, next in the chain, is never tried.
        QVERIFY(!rig.openvpn.log().contains(QStringLiteral("udp")));
        QCOMPARE(rig.platform.networkEvents, network);
        // The block is the last policy laid, or the one before the tunnel's own when it is back.
        const korvane::os::FirewallPolicy& block =
            rig.platform.guards.at(rig.platform.guards.size() - (succeeds ? 2 : 1));
        QCOMPARE(int(block.state), int(korvane::os::TunnelState::Reestablishing));
        QVERIFY(block.killSwitch);
        QVERIFY(block.tunnelDevice.isEmpty());
        QVERIFY(!block.endpoints.isEmpty());
        QCOMPARE(rig.modes, modes);
        QCOMPARE(started.count(), 1);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), succeeds);
        QCOMPARE(expired.count(), succeeds ? 0 : 1);
        QCOMPARE(rig.killSwitcher.isInternetOff(), killSwitch && !succeeds);
        if (succeeds || killSwitch)
            return;
        // The Parts' retries follow with the kill switch off, on every protocol.
        rig.platform.ikev2Result = OperationResult();
        QTRY_COMPARE(rig.chain->mode(), ConnectionChain::Connected);
    }

    // A sleep while connected lays the block and rests the keeper: the dead tunnel after the
    // resume is no break. The resume brings it up again; with nothing live, nothing is done.
    void sleepHoldsTheBlockUntilTheResume()
    {
        Rig rig;
        rig.settings.protocols = ProtocolType::IKEv2;
        VpnServerInformation server = fullServer();
        server.host = QStringLiteral("198.18.2.2");
        QVERIFY(!rig.chain->reestablishInPlace([] { return true; }));
        QVERIFY(rig.platform.callsSoFar().isEmpty());
        QVERIFY(rig.chain->connect(server).success);
        rig.platform.networkEvents.clear();
        QSignalSpy breaks(rig.chain.get(), &ConnectionChain::protocolsExpired);
        rig.chain->holdForSleep();
        QCOMPARE(rig.platform.networkEvents, QStringList{"guard"});
        QVERIFY(rig.platform.guards.last().killSwitch);
        // The status page asks the service nothing while the block keeps it out.
        QVERIFY(rig.chain->isServiceBlocked());
        // The tunnel died in the sleep: the keeper, resting, does not take it for a break.
        rig.api.ip = FakeServerApi::ipResult(1, false);
        QTest::qWait(200);
        QCOMPARE(breaks.count(), 0);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Connected);
        rig.api.ip = FakeServerApi::protectedIp();
        QVERIFY(rig.chain->reestablishInPlace([] { return false; }));
        QCOMPARE(rig.chain->mode(), ConnectionChain::Connected);
        QCOMPARE(rig.platform.networkEvents, QStringList({"guard", "guard"}));
        QVERIFY(!rig.platform.guards.last().endpoints.isEmpty());
        QVERIFY(!rig.chain->isServiceBlocked());
    }
};

QTEST_GUILESS_MAIN(TestConnectionChain)
#include "test_connection_chain.moc"
