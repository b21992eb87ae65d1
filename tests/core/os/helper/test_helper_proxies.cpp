// The platform facilities that leave the privileged acts to the helper, over a real bus: a
// private dbus-daemon of this test's own stands for the system bus, and a scripted helper on it
// answers, refuses or leaves as each row asks.

#include "os/helper/helper_firewall.h"
#include "os/helper/helper_ike_dialer.h"
#include "os/helper/helper_openvpn_process.h"
#include "os/helper/helper_privileges.h"
#include "os/helper/helper_resolver_config.h"
#include "os/helper/helper_routes.h"
#include "scripted_helper.h"
#include "scripted_helper_adaptors.h"
#include "support/log_capture.h"
#include "support/private_bus.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

using namespace korvane;
using namespace korvane::os;

namespace {

// Bound on every wait for a bus signal, in the delivery probe and in the QTRY waits alike; a row
// that never sees its signal fails after this long rather than hanging.
constexpr int SIGNAL_LIMIT_MS = 5000;
// Name of the connection on which the scripted helper joins the private bus; helperBus() looks the
// connection up by this name and helperLeaves() closes it by the same name, so all three must
// agree.
const char FAKE_CONNECTION[] = "scripted-helper";
// A separate named connection used only by systemBusDelivers to take a probe name; it is closed
// again whether or not the probe was seen.
const char PROBE_CONNECTION[] = "delivery-probe";

} // namespace

// Each adaptor is parented to the helper and carries one of its interfaces; helperArrives
// publishes the object with ExportAdaptors, so only the interfaces created here can be reached
// over the bus.
ScriptedHelper::ScriptedHelper()
{
    new TunnelAdaptor(this);
    new FirewallAdaptor(this);
    new ResolverAdaptor(this);
    new DialUpAdaptor(this);
    new UpdateAdaptor(this);
}

// Called by init before each row so that no script or record carries over from one row to the
// next; inForce goes back to -1, which ApplyFirewall and ResetFirewall hand back as no state in
// force.
void ScriptedHelper::reset()
{
    error.clear();
    changed = false;
    inForce = -1;
    dialDevice.clear();
    dialServers.clear();
    connected = false;
    lastMethod.clear();
    lastArguments.clear();
}

// The method name is taken from the incoming bus message, not passed in. It is recorded before any
// refusal, so rows can check which method reached the helper even when it answered with an error.
void ScriptedHelper::answer(const QVariantList& arguments)
{
    lastMethod = message().member();
    lastArguments = arguments;
    // Once sendErrorReply has run, QtDBus sends the error in place of the method's reply, so
    // values the calling method assigns afterwards (previous, dnsServers, the returned bool) never
    // reach the client.
    if (!error.isEmpty())
        sendErrorReply(error, QStringLiteral("scripted refusal"));
}

// busDaemon is declared first, so it is built before the other members and torn down after them.
class TestHelperProxies : public QObject
{
    Q_OBJECT

    /// Ends with the test, an aborted one included.
    test::PrivateBus busDaemon;
    // The daemon's address as start() returned it; every extra connection (helper, probe, forger)
    // joins through it, and it is also exported as the system bus address.
    QString address;
    /// Deleted on its own thread, where its adaptors' bus hooks live.
    ScriptedHelper& helper = *new ScriptedHelper;
    // The helper answers on a thread of its own while a call blocks the test's thread.
    QThread helperThread;

    // Looks up the named connection rather than opening one; once helperLeaves has disconnected
    // it, the result reports not connected, which lets a second helperLeaves return early.
    QDBusConnection helperBus() { return QDBusConnection(QLatin1String(FAKE_CONNECTION)); }

    /// The scripted helper takes the helper's name on the bus.
    bool helperArrives()
    {
        // cleanup closes this connection after each row, so each row's helper gets a fresh
        // connection and its service name appears anew.
        QDBusConnection bus = QDBusConnection::connectToBus(address, FAKE_CONNECTION);
        // If any of the three steps fails, init fails the row; the service name is taken last, so
        // the object is already exported when the name shows up on the bus.
        return bus.isConnected() &&
               bus.registerObject(helper::objectPath, &helper, QDBusConnection::ExportAdaptors) &&
               bus.registerService(helper::serviceName);
    }

    /// The helper ends: its name goes, and its connection to the bus closes.
    void helperLeaves()
    {
        // Rows that remove the helper themselves call this before cleanup does, so the second call
        // must do nothing.
        if (!helperBus().isConnected())
            return;
        // Dropping the name, then the object, then the connection acts out a helper process
        // ending: clients see the service vanish, and later calls find nobody to answer.
        helperBus().unregisterService(helper::serviceName);
        helperBus().unregisterObject(helper::objectPath);
        QDBusConnection::disconnectFromBus(FAKE_CONNECTION);
    }

    /// Qt holds back the signals a default bus connection receives until the thread that made
    /// it first runs its event loop, and one that arrives just as the held ones are let go can
    /// overtake them. Seeing a name appear through that connection proves the hold is over, so
    /// the rows see signals in the order they were sent.
    bool systemBusDelivers()
    {
        // A name distinct from the helper's service, so taking it cannot be mistaken for the
        // helper arriving.
        const QString probeName = QStringLiteral("com.korvane.test.DeliveryProbe");
        QDBusServiceWatcher watcher(probeName, QDBusConnection::systemBus(),
                                    QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
        // The name is taken on a different connection, so its registration reaches the system bus
        // connection as an incoming signal, the kind of message being held back.
        QDBusConnection probe = QDBusConnection::connectToBus(address, PROBE_CONNECTION);
        // registered.wait spins this thread's event loop, which is what lets the held signals go;
        // if the name is not seen within SIGNAL_LIMIT_MS, initTestCase fails.
        const bool seen = probe.registerService(probeName) && registered.wait(SIGNAL_LIMIT_MS);
        QDBusConnection::disconnectFromBus(PROBE_CONNECTION);
        return seen;
    }

    void emitFromHelper(const QString& name, const QVariantList& arguments)
    {
        // Sent on the helper's own connection under the tunnel interface, so it carries the
        // helper's sender and matches what the OpenVPN proxy is expected to receive;
        // signalsOfAnotherSenderAreIgnored sends the same kind of message from another connection.
        QDBusMessage signal = QDBusMessage::createSignal(helper::objectPath,
                                                         TunnelProxy::staticInterfaceName(), name);
        signal.setArguments(arguments);
        // A failing QVERIFY here returns only from this function; the row carries on and then
        // fails its later waits.
        QVERIFY(helperBus().send(signal));
    }

private slots:
    void initTestCase()
    {
        // If the daemon did not start, every row is skipped rather than failed.
        address = busDaemon.start();
        if (!busDaemon.started())
            QSKIP("dbus-daemon is not installed (package dbus-daemon)");
        QVERIFY(!address.isEmpty());
        // Before the first use of the system bus: ours stands for it.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        // Makes the helper's own types (FirewallPolicy and RouteRow among them, sent by value in
        // several rows) known to the D-Bus type system before any proxy marshals them.
        helper::registerTypes();
        // This first use of systemBus() opens the default connection to the private daemon, since
        // its address was exported just above; opened any earlier, it would have gone to the real
        // system bus.
        QVERIFY(QDBusConnection::systemBus().isConnected());
        QVERIFY(systemBusDelivers());
        // Moved once fully built and before its thread starts; from then on its methods run on
        // helperThread, so a call that blocks the test's thread can still be answered.
        helper.moveToThread(&helperThread);
        helperThread.start();
    }

    void init()
    {
        // Cleared before the helper is published, so it enters each row with no script.
        helper.reset();
        QVERIFY(helperArrives());
    }

    // Every row ends with the helper gone, whether or not the row already removed it, so the next
    // init can take the name afresh.
    void cleanup() { helperLeaves(); }

    void cleanupTestCase()
    {
        // The helper is deleted on helperThread while the test's thread blocks until that is done;
        // the thread must still be running then, which is why quit and wait come after.
        QMetaObject::invokeMethod(
            &helper, [this] { delete &helper; }, Qt::BlockingQueuedConnection);
        helperThread.quit();
        helperThread.wait();
        // Stopped last, after the helper's thread has ended.
        busDaemon.stop();
    }

    void administratorIsTheHelpersAnswer_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("administrator");
        QTest::newRow("authorized") << QString() << true << true;
        // A refusal by polkit and a refusal because another client has control both read as not
        // administrator.
        QTest::newRow("polkit said no") << helper::error::NotAuthorized << true << false;
        QTest::newRow("another client controls") << helper::error::Busy << true << false;
        QTest::newRow("no helper") << QString() << false << false;
    }

    void administratorIsTheHelpersAnswer()
    {
        QFETCH(QString, error);
        QFETCH(bool, present);
        QFETCH(bool, administrator);
        helper.error = error;
        if (!present)
            helperLeaves();
        // With no helper there is no call to record, so lastMethod is checked only when the helper
        // was present.
        QCOMPARE(HelperPrivileges().isAdministrator(), administrator);
        if (present)
            QCOMPARE(helper.lastMethod, QStringLiteral("Authorize"));
    }

    void firewallCarriesTheHelpersResult_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("changed");
        QTest::addColumn<int>("expected");
        QTest::newRow("put in force") << QString() << true << int(SwitchResult::Done);
        QTest::newRow("already in force") << QString() << false << int(SwitchResult::NothingToDo);
        QTest::newRow("nftables refused")
            << helper::error::Failed << false << int(SwitchResult::Failed);
        QTest::newRow("nftables out of reach")
            << helper::error::Unavailable << false << int(SwitchResult::Unavailable);
        QTest::newRow("not authorized")
            << helper::error::NotAuthorized << false << int(SwitchResult::Unavailable);
        QTest::newRow("busy") << helper::error::Busy << false << int(SwitchResult::Unavailable);
    }

    void firewallCarriesTheHelpersResult()
    {
        QFETCH(QString, error);
        QFETCH(bool, changed);
        QFETCH(int, expected);
        helper.error = error;
        helper.changed = changed;
        // Connected is scripted as the state before the pass, so a successful apply must report it
        // back as previous.
        helper.inForce = int(TunnelState::Connected);
        HelperFirewall firewall;
        FirewallPolicy cut;
        cut.state = TunnelState::Cut;
        const FirewallResult applied = firewall.apply(cut);
        QCOMPARE(helper.lastMethod, QStringLiteral("ApplyFirewall"));
        QCOMPARE(int(applied.result.outcome), expected);
        if (error.isEmpty()) {
            QCOMPARE(applied.result.detail, QString());
            QVERIFY(applied.previous == TunnelState::Connected);
        } else {
            QVERIFY(applied.result.detail.contains(error));
            QVERIFY(applied.result.detail.contains(QLatin1String("scripted refusal")));
            // Under an error the helper's out-values are dropped (see answer), so previous must
            // read as empty rather than as the scripted Connected.
            QVERIFY(!applied.previous);
        }
        // reset maps the same script to the same outcome that apply did.
        QCOMPARE(int(firewall.reset().result.outcome), expected);
        QCOMPARE(helper.lastMethod, QStringLiteral("ResetFirewall"));
    }

    void noRulesInForceBeforeReadsAsNone()
    {
        // -1 is the helper's word for no state; the client must turn it into an empty previous,
        // and with changed false the outcome is NothingToDo.
        helper.inForce = -1;
        const FirewallResult reset = HelperFirewall().reset();
        QCOMPARE(int(reset.result.outcome), int(SwitchResult::NothingToDo));
        QVERIFY(!reset.previous);
    }

    // Without a helper nothing of a helper's is in place: undoing has nothing to do and logs
    // nothing (the program says once, at start, that it runs without the helper); acting fails.
    void withoutHelperUndoingHasNothingToDo()
    {
        helperLeaves();
        korvane::test::LogCapture log;
        HelperFirewall firewall;
        HelperResolverConfig resolvers;
        QCOMPARE(int(firewall.reset().result.outcome), int(SwitchResult::NothingToDo));
        bool changed = true;
        QString why;
        QVERIFY(resolvers.restore(changed, why));
        QVERIFY(!changed);
        QVERIFY2(log.lines().isEmpty(), qPrintable(log.dump()));
        // An empty policy, or a lockdown asking only to keep rules in force, counts as nothing to
        // do without a helper and logs nothing.
        QCOMPARE(int(firewall.apply({}).result.outcome), int(SwitchResult::NothingToDo));
        FirewallPolicy asking;
        asking.lockdown = true;
        asking.keepInForce = true;
        QCOMPARE(int(firewall.apply(asking).result.outcome), int(SwitchResult::NothingToDo));
        QVERIFY2(log.lines().isEmpty(), qPrintable(log.dump()));
        FirewallPolicy cut;
        cut.state = TunnelState::Cut;
        // A policy that puts a tunnel state in place, here Cut, does need the helper and so is
        // Unavailable.
        QCOMPARE(int(firewall.apply(cut).result.outcome), int(SwitchResult::Unavailable));
        QVERIFY(!resolvers.useTunnelResolvers("tun0", {QHostAddress("198.19.53.1")}, why));
    }

    void firewallPolicyTravelsAsFields()
    {
        FirewallPolicy policy;
        policy.state = TunnelState::Reestablishing;
        policy.killSwitch = true;
        policy.lockdown = true;
        policy.allowLan = true;
        policy.tunnelDevice = QStringLiteral("korvtun0");
        policy.tunnelResolversOnly = true;
        policy.endpoints = {{QHostAddress("198.18.2.2"), 1194, VpnEndpoint::Tcp},
                            {QHostAddress("2001:db8::2"), 4500, VpnEndpoint::Udp}};
        policy.serviceEndpoints = {{QHostAddress("198.18.100.2"), 443, VpnEndpoint::Tcp}};
        HelperFirewall firewall;
        firewall.apply(policy);
        // The first argument as the helper received it, decoded back from the bus; equality shows
        // every field, both IPv4 and IPv6 endpoints and the service endpoints included, came
        // through marshalling.
        const FirewallPolicy sent = qvariant_cast<FirewallPolicy>(helper.lastArguments.value(0));
        QVERIFY(sent == policy);
    }

    void refusalsAreToldApart_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("notAuthorized");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("refused");
        QTest::newRow("polkit said no") << helper::error::NotAuthorized << true << false << false;
        QTest::newRow("another client controls") << helper::error::Busy << false << true << false;
        QTest::newRow("argument refused")
            << helper::error::InvalidArgument << false << false << true;
        // LimitsExceeded, Failed and Unavailable are none of the three kinds; no row sets more
        // than one flag.
        QTest::newRow("too many calls waiting")
            << helper::error::LimitsExceeded << false << false << false;
        QTest::newRow("act failed") << helper::error::Failed << false << false << false;
        QTest::newRow("facility out of reach")
            << helper::error::Unavailable << false << false << false;
    }

    void refusalsAreToldApart()
    {
        QFETCH(QString, error);
        helper.error = error;
        // Called through the generic client rather than a facility, so the reply's classification
        // is checked on its own; ResetFirewall serves only as a method that can be refused.
        const HelperReply reply = HelperClient().call<FirewallProxy, QDBusPendingReply<bool, int>>(
            &FirewallProxy::ResetFirewall);
        QVERIFY(!reply.ok());
        QCOMPARE(reply.errorName(), error);
        QTEST(reply.notAuthorized(), "notAuthorized");
        QTEST(reply.busy(), "busy");
        QTEST(reply.refused(), "refused");
    }

    void resolversGoToTheHelper_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("changed");
        QTest::newRow("set and put back") << QString() << true << true;
        QTest::newRow("nothing to put back") << QString() << true << false;
        QTest::newRow("refused") << helper::error::InvalidArgument << true << false;
        QTest::newRow("failed") << helper::error::Failed << true << false;
        QTest::newRow("no helper") << QString() << false << false;
    }

    void resolversGoToTheHelper()
    {
        QFETCH(QString, error);
        QFETCH(bool, present);
        QFETCH(bool, changed);
        helper.error = error;
        helper.changed = changed;
        if (!present)
            helperLeaves();
        // Only a present helper that does not refuse lets the call succeed, and only then must why
        // stay empty.
        const bool answers = present && error.isEmpty();
        HelperResolverConfig resolvers;
        QString why;
        QCOMPARE(resolvers.useTunnelResolvers(
                     "tun0", {QHostAddress("198.19.53.1"), QHostAddress("2001:db8::53")}, why),
                 answers);
        QCOMPARE(why.isEmpty(), answers);
        if (present) {
            QCOMPARE(helper.lastMethod, QStringLiteral("UseTunnelResolvers"));
            // Addresses travel as strings, IPv6 in its compressed form, in the order given.
            QCOMPARE(helper.lastArguments,
                     (QVariantList{"tun0", QStringList{"198.19.53.1", "2001:db8::53"}}));
        }
        if (!error.isEmpty())
            QVERIFY(why.contains(error));
        // restored starts as the opposite of the value expected, so the compare below proves
        // restore wrote it; for "set and put back", changed is true, restored starts false and
        // must become true.
        bool restored = !changed;
        // Without a helper no resolver of a helper's is in force: nothing to put back.
        QCOMPARE(resolvers.restore(restored, why), answers || !present);
        QCOMPARE(restored, answers && changed);
    }

    void routeChangesGoToTheHelper_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<int>("prefix");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("code");
        QTest::newRow("IPv4 half, on-link") << "0.0.0.0" << 1 << "" << QString() << int(RouteOk);
        QTest::newRow("IPv6 half via gateway, already there")
            << "8000::" << 1 << "fd00::1" << helper::error::AlreadyExists
            << int(RouteAlreadyExists);
        QTest::newRow("not there")
            << "::" << 1 << "" << helper::error::NotFound << int(RouteNotFound);
        QTest::newRow("refused route") << "10.0.0.0" << 8 << "" << helper::error::InvalidArgument
                                       << int(RouteInvalidParameter);
        QTest::newRow("kernel failed")
            << "128.0.0.0" << 1 << "" << helper::error::Failed << int(RouteGeneralFailure);
        QTest::newRow("not authorized")
            << "128.0.0.0" << 1 << "" << helper::error::NotAuthorized << int(RouteAccessDenied);
        QTest::newRow("another client controls")
            << "128.0.0.0" << 1 << "" << helper::error::Busy << int(RouteAccessDenied);
    }

    void routeChangesGoToTheHelper()
    {
        QFETCH(QString, destination);
        QFETCH(int, prefix);
        QFETCH(QString, gateway);
        QFETCH(QString, error);
        QFETCH(int, code);
        helper.error = error;
        RouteRow row;
        row.destination = QHostAddress(destination);
        row.prefixLength = prefix;
        // An empty gateway column becomes a null address, as in the on-link row; interfaceIndex
        // travels with the rest of the row and is compared back below.
        row.gateway = gateway.isEmpty() ? QHostAddress() : QHostAddress(gateway);
        row.interfaceIndex = 17;
        HelperRoutes routes;
        // Add and delete return the same code for a given script, since the helper refuses both
        // with the same error; Busy and NotAuthorized both map to RouteAccessDenied.
        QCOMPARE(routes.addRoute(row), code);
        QCOMPARE(helper.lastMethod, QStringLiteral("AddTunnelRoute"));
        QCOMPARE(qvariant_cast<RouteRow>(helper.lastArguments.value(0)), row);
        QCOMPARE(routes.deleteRoute(row), code);
        QCOMPARE(helper.lastMethod, QStringLiteral("DeleteTunnelRoute"));
    }

    void dialUpValuesTravelAsFields_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("expected");
        QTest::newRow("dialled") << QString() << int(DialUpError::None);
        QTest::newRow("server refused the password")
            << helper::error::AuthenticationFailed << int(DialUpError::AuthenticationFailed);
        QTest::newRow("server not trusted")
            << helper::error::NotTrusted << int(DialUpError::ServerNotTrusted);
        QTest::newRow("no such entry") << helper::error::NotFound << int(DialUpError::NoEntry);
        QTest::newRow("charon out of reach")
            << helper::error::Unavailable << int(DialUpError::DaemonUnavailable);
        QTest::newRow("value refused by the helper")
            << helper::error::InvalidArgument << int(DialUpError::InvalidInput);
        QTest::newRow("not authorized")
            << helper::error::NotAuthorized << int(DialUpError::DaemonUnavailable);
        // An error name the client does not know is treated like the daemon being out of reach.
        QTest::newRow("error unknown here reads as out of reach")
            << QStringLiteral("com.korvane.Helper1.Error.Later")
            << int(DialUpError::DaemonUnavailable);
    }

    void dialUpValuesTravelAsFields()
    {
        QFETCH(QString, error);
        QFETCH(int, expected);
        helper.error = error;
        helper.dialDevice = QStringLiteral("ipsec0");
        helper.dialServers = QStringList{QStringLiteral("198.19.53.1")};
        HelperIkeDialer dialer;
        const DialUpResult written =
            dialer.writeEntry("KORVANE", DialUpKind::IKEv2, "vpn.example", "user@example");
        QCOMPARE(helper.lastArguments,
                 (QVariantList{"KORVANE", int(DialUpKind::IKEv2), "vpn.example", "user@example"}));
        QCOMPARE(int(written.error), expected);
        // A password with a space and a quote must arrive unchanged among the helper's arguments.
        const DialUpResult dialled = dialer.dial("KORVANE", "user@example", "pa ss\"word");
        QCOMPARE(helper.lastMethod, QStringLiteral("IkeDial"));
        QCOMPARE(helper.lastArguments, (QVariantList{"KORVANE", "user@example", "pa ss\"word"}));
        QCOMPARE(int(dialled.error), expected);
        if (error.isEmpty()) {
            // The device and DNS servers come from IkeDial's out-values, which exist only when the
            // helper did not refuse.
            QCOMPARE(dialled.device, QStringLiteral("ipsec0"));
            QCOMPARE(dialled.dnsServers, QList<QHostAddress>{QHostAddress("198.19.53.1")});
        } else {
            QVERIFY(dialled.message.contains(QLatin1String("scripted refusal")));
        }
        QCOMPARE(int(dialer.hangUp("KORVANE").error), expected);
        QCOMPARE(int(dialer.deleteEntry("KORVANE").error), expected);
        QCOMPARE(helper.lastMethod, QStringLiteral("IkeDeleteEntry"));
    }

    void sharedKeysNeverLeave()
    {
        HelperIkeDialer dialer;
        // Answered without the helper: the empty lastMethod shows no call went out.
        QCOMPARE(dialer.storeSharedKey("KORVANE", "secret").error, DialUpError::Unsupported);
        QVERIFY(helper.lastMethod.isEmpty());
    }

    void noHelperMeansDaemonUnavailable()
    {
        helperLeaves();
        HelperIkeDialer dialer;
        // With no helper, dial fails as DaemonUnavailable and isConnected reads false.
        QCOMPARE(dialer.dial("KORVANE", "u", "p").error, DialUpError::DaemonUnavailable);
        QVERIFY(!dialer.isConnected("KORVANE"));
    }

    void openVpnStartIsAnswered_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("outcome");
        QTest::newRow("started") << QString() << int(OpenVpnProcess::StartResult::Started);
        QTest::newRow("directive refused")
            << helper::error::InvalidArgument << int(OpenVpnProcess::StartResult::Refused);
        QTest::newRow("program failed")
            << helper::error::Failed << int(OpenVpnProcess::StartResult::NotStarted);
        QTest::newRow("not authorized")
            << helper::error::NotAuthorized << int(OpenVpnProcess::StartResult::Unavailable);
    }

    void openVpnStartIsAnswered()
    {
        QFETCH(QString, error);
        QFETCH(int, outcome);
        helper.error = error;
        HelperOpenVpnProcess openVpn;
        const OpenVpnProcess::StartResult started = openVpn.start("client\nverb 1\n");
        QCOMPARE(int(started.outcome), outcome);
        QCOMPARE(helper.lastArguments, QVariantList{"client\nverb 1\n"});
        // Only an accepted start leaves the proxy running; each refusal kind leaves it stopped.
        QCOMPARE(openVpn.isRunning(), error.isEmpty());
    }

    void openVpnOutputAndEndComeAsSignals_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<bool>("failure");
        // Exit code 1 without a crash counts as a failure; a clean 0 and a crash (code 9) do not.
        QTest::newRow("fatal exit") << 1 << false << true;
        QTest::newRow("clean exit") << 0 << false << false;
        QTest::newRow("killed") << 9 << true << false;
    }

    void openVpnOutputAndEndComeAsSignals()
    {
        QFETCH(int, exitCode);
        QFETCH(bool, crashed);
        QFETCH(bool, failure);
        HelperOpenVpnProcess openVpn;
        QVERIFY(openVpn.start("client\n").started());
        QSignalSpy output(&openVpn, &OpenVpnProcess::outputReady);
        QSignalSpy ended(&openVpn, &OpenVpnProcess::ended);
        // The two lines come back joined in order by one takeOutput; the second take returns
        // nothing because the first emptied the buffer.
        emitFromHelper(QStringLiteral("OpenVpnOutput"), {"line one\n"});
        emitFromHelper(QStringLiteral("OpenVpnOutput"), {"Initialization Sequence Completed\n"});
        QTRY_COMPARE_WITH_TIMEOUT(output.count(), 2, SIGNAL_LIMIT_MS);
        QCOMPARE(openVpn.takeOutput(),
                 QStringLiteral("line one\nInitialization Sequence Completed\n"));
        QCOMPARE(openVpn.takeOutput(), QString());
        emitFromHelper(QStringLiteral("OpenVpnExited"), {exitCode, crashed});
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, SIGNAL_LIMIT_MS);
        QVERIFY(!openVpn.isRunning());
        QCOMPARE(openVpn.exitedWithFailure(), failure);
        // Output of a client taken as ended is not mixed into the next start's.
        emitFromHelper(QStringLiteral("OpenVpnOutput"), {"late\n"});
        QVERIFY(openVpn.start("client\n").started());
        QCOMPARE(openVpn.takeOutput(), QString());
    }

    void signalsOfAnotherSenderAreIgnored()
    {
        HelperOpenVpnProcess openVpn;
        QVERIFY(openVpn.start("client\n").started());
        QSignalSpy ended(&openVpn, &OpenVpnProcess::ended);
        // Any client of the bus may send a signal of that name; only the helper's count.
        QDBusMessage forged =
            QDBusMessage::createSignal(helper::objectPath, TunnelProxy::staticInterfaceName(),
                                       QStringLiteral("OpenVpnExited"));
        forged.setArguments({1, false});
        // A separately named connection has its own sender on the bus, so the forged signal
        // matches the helper's in path, interface and member but not in sender.
        QDBusConnection forger = QDBusConnection::connectToBus(address, "forger");
        QVERIFY(forger.send(forged));
        // A round trip on the same connection: the bus has passed the forged signal on before
        // the helper's next one.
        QVERIFY(forger
                    .call(QDBusMessage::createMethodCall("org.freedesktop.DBus",
                                                         "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId"))
                    .type() == QDBusMessage::ReplyMessage);
        // The output spy is made only after the forged signal has passed, so its single count is
        // the helper's line; ended must still be 0 and the proxy still running.
        QSignalSpy output(&openVpn, &OpenVpnProcess::outputReady);
        emitFromHelper(QStringLiteral("OpenVpnOutput"), {"after\n"});
        QTRY_COMPARE_WITH_TIMEOUT(output.count(), 1, SIGNAL_LIMIT_MS);
        QCOMPARE(openVpn.takeOutput(), QStringLiteral("after\n"));
        QCOMPARE(ended.count(), 0);
        QVERIFY(openVpn.isRunning());
        // Frees the connection name for later rows.
        QDBusConnection::disconnectFromBus("forger");
    }

    void helperLeavingEndsItsOpenVpn()
    {
        HelperOpenVpnProcess openVpn;
        QVERIFY(openVpn.start("client\n").started());
        QSignalSpy ended(&openVpn, &OpenVpnProcess::ended);
        // No OpenVpnExited signal is sent; the proxy must notice the helper's name going and end
        // the client on its own.
        helperLeaves();
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, SIGNAL_LIMIT_MS);
        QVERIFY(!openVpn.isRunning());
        // A failure: the attempt it belonged to is not started again.
        QVERIFY(openVpn.exitedWithFailure());
    }

    void stopAsksTheHelperOnlyWhenRunning()
    {
        HelperOpenVpnProcess openVpn;
        // With nothing started, stop sends nothing to the helper.
        openVpn.stop(0);
        QVERIFY(helper.lastMethod.isEmpty());
        QVERIFY(openVpn.start("client\n").started());
        QSignalSpy ended(&openVpn, &OpenVpnProcess::ended);
        // After a start, stop calls StopOpenVpn and ended is already counted when stop returns,
        // without any OpenVpnExited signal from the helper.
        openVpn.stop(0);
        QCOMPARE(helper.lastMethod, QStringLiteral("StopOpenVpn"));
        QCOMPARE(ended.count(), 1);
        QVERIFY(!openVpn.isRunning());
    }
};

// Only QCoreApplication is needed: the rows use event loops and the bus, no widgets.
QTEST_GUILESS_MAIN(TestHelperProxies)
#include "test_helper_proxies.moc"
