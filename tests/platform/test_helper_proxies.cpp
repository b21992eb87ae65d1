// The platform facilities that leave the privileged acts to the helper, over a real bus: a
// private dbus-daemon of this test's own stands for the system bus, and a scripted helper on it
// answers, refuses or leaves as each row asks.

#include "os/helper/helper_firewall.h"
#include "os/helper/helper_ike_dialer.h"
#include "os/helper/helper_openvpn_process.h"
#include "os/helper/helper_privileges.h"
#include "os/helper/helper_resolver_config.h"
#include "os/helper/helper_routes.h"
#include "support/log_capture.h"
#include "support/tied_process.h"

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

// BUS_START_LIMIT_MS also bounds the wait for the daemon to end in cleanupTestCase.
constexpr int BUS_START_LIMIT_MS = 10000;
constexpr int SIGNAL_LIMIT_MS = 5000;
// Names of the private connections; helperBus and the disconnect calls find the connections by
// these names.
const char FAKE_CONNECTION[] = "scripted-helper";
const char PROBE_CONNECTION[] = "delivery-probe";

} // namespace

/// A switch result as it travels on the bus, so a row can send an outcome this side does not
/// know without holding it in the enumeration.
struct ScriptedSwitch
{
    // qint32 rather than the enumeration, so a row can send any integer, such as 42, that the
    // receiving side must map.
    qint32 outcome = SwitchResult::Failed;
    qint32 code = 0;
    QString detail;
};
// The metatype is paired with qDBusRegisterMetaType in initTestCase, which needs the two operators
// below.
Q_DECLARE_METATYPE(ScriptedSwitch)

QDBusArgument& operator<<(QDBusArgument& argument, const ScriptedSwitch& result)
{
    // Marshalled as a struct of two int32 values and a string; operator>> must read the fields in
    // this same order.
    argument.beginStructure();
    argument << result.outcome << result.code << result.detail;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, ScriptedSwitch& result)
{
    argument.beginStructure();
    argument >> result.outcome >> result.code >> result.detail;
    argument.endStructure();
    return argument;
}

/// The helper as each row scripts it: every method answers `error` when that is set, else its
/// scripted result; the arguments of the last call are kept.
class ScriptedHelper : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.korvane.Helper1")
public:
    QString error;
    ScriptedSwitch switchResult;
    /// The state in force before a firewall pass, as the helper answers it.
    int previous = -1;
    int routeCode = 0;
    DialUpResult dialUpResult;
    bool connected = false;
    bool resolversChanged = false;
    QString lastMethod;
    QVariantList lastArguments;

    // Called by init, so each test starts with the helper answering normally and with no recorded
    // call.
    void reset()
    {
        error.clear();
        switchResult = {};
        previous = -1;
        routeCode = 0;
        dialUpResult = {};
        connected = false;
        resolversChanged = false;
        lastMethod.clear();
        lastArguments.clear();
    }

public slots:
    void Authorize() { answer({}); }
    // In Qt D-Bus a non-const reference parameter becomes an extra output argument of the reply,
    // so inForce travels back next to the switch result.
    ScriptedSwitch ApplyFirewall(const korvane::os::FirewallPolicy& policy, int& inForce)
    {
        inForce = previous;
        // answer runs first; when it has sent an error reply, the returned value is not sent as a
        // reply.
        return answer({QVariant::fromValue(policy)}), switchResult;
    }
    ScriptedSwitch ResetFirewall(int& inForce)
    {
        inForce = previous;
        return answer({}), switchResult;
    }
    int AddTunnelRoute(const korvane::os::RouteRow& row)
    {
        return answer({QVariant::fromValue(row)}), routeCode;
    }
    int DeleteTunnelRoute(const korvane::os::RouteRow& row)
    {
        return answer({QVariant::fromValue(row)}), routeCode;
    }
    korvane::os::DialUpResult IkeWriteEntry(const QString& entryName, int kind, const QString& host,
                                            const QString& user)
    {
        return answer({entryName, kind, host, user}), dialUpResult;
    }
    korvane::os::DialUpResult IkeDial(const QString& entryName, const QString& user,
                                      const QString& password)
    {
        return answer({entryName, user, password}), dialUpResult;
    }
    bool IkeIsConnected(const QString& entryName) { return answer({entryName}), connected; }
    korvane::os::DialUpResult IkeHangUp(const QString& entryName)
    {
        return answer({entryName}), dialUpResult;
    }
    korvane::os::DialUpResult IkeDeleteEntry(const QString& entryName)
    {
        return answer({entryName}), dialUpResult;
    }
    void StartOpenVpn(const QString& configText) { answer({configText}); }
    void StopOpenVpn() { answer({}); }
    void UseTunnelResolvers(const QString& device, const QStringList& servers)
    {
        answer({device, servers});
    }
    bool RestoreResolvers() { return answer({}), resolversChanged; }

private:
    // The method and its arguments are recorded before the error is checked, so rows can verify
    // what was called even when the call is refused.
    void answer(const QVariantList& arguments)
    {
        // message() comes from QDBusContext and is valid only while a slot runs for an incoming
        // bus call.
        lastMethod = message().member();
        lastArguments = arguments;
        if (!error.isEmpty())
            sendErrorReply(error, QStringLiteral("scripted refusal"));
    }
};

class TestHelperProxies : public QObject
{
    Q_OBJECT

    /// Ends with the test, an aborted one included.
    test::TiedProcess busDaemon;
    QString address;
    ScriptedHelper helper;
    // The helper answers on a thread of its own while a call blocks the test's thread.
    QThread helperThread;

    // The named connection made by helperArrives; once it is disconnected, this lookup reports not
    // connected.
    QDBusConnection helperBus() { return QDBusConnection(QLatin1String(FAKE_CONNECTION)); }

    /// The scripted helper takes the helper's name on the bus.
    bool helperArrives()
    {
        // A named connection separate from systemBus, so the scripted helper has its own unique
        // name on the bus, distinct from the proxies' connection.
        QDBusConnection bus = QDBusConnection::connectToBus(address, FAKE_CONNECTION);
        // The object is registered before the service name is taken, so a caller that sees the
        // name finds the object; all three steps must succeed.
        return bus.isConnected() &&
               bus.registerObject(helper::objectPath, &helper, QDBusConnection::ExportAllSlots) &&
               bus.registerService(helper::serviceName);
    }

    /// The helper ends: its name goes, and its connection to the bus closes.
    void helperLeaves()
    {
        // Rows that already removed the helper reach cleanup with the connection gone; returning
        // early makes a second call harmless.
        if (!helperBus().isConnected())
            return;
        helperBus().unregisterService(helper::serviceName);
        // Closing the connection also drops its unique name, so watchers of the helper's name see
        // it go.
        QDBusConnection::disconnectFromBus(FAKE_CONNECTION);
    }

    /// Qt holds back the signals a default bus connection receives until the thread that made
    /// it first runs its event loop, and one that arrives just as the held ones are let go can
    /// overtake them. Seeing a name appear through that connection proves the hold is over, so
    /// the rows see signals in the order they were sent.
    bool systemBusDelivers()
    {
        const QString probeName = QStringLiteral("com.korvane.test.DeliveryProbe");
        QDBusServiceWatcher watcher(probeName, QDBusConnection::systemBus(),
                                    QDBusServiceWatcher::WatchForRegistration);
        QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);
        QDBusConnection probe = QDBusConnection::connectToBus(address, PROBE_CONNECTION);
        // The wait runs only if the probe took the name; the watcher sees the registration through
        // the system bus connection.
        const bool seen = probe.registerService(probeName) && registered.wait(SIGNAL_LIMIT_MS);
        // The probe connection is closed whether or not the name was seen.
        QDBusConnection::disconnectFromBus(PROBE_CONNECTION);
        return seen;
    }

    void emitFromHelper(const QString& name, const QVariantList& arguments)
    {
        // Sent over the helper's own connection, so the sender is the connection that owns the
        // helper's service name.
        QDBusMessage signal =
            QDBusMessage::createSignal(helper::objectPath, helper::interfaceName, name);
        signal.setArguments(arguments);
        QVERIFY(helperBus().send(signal));
    }

private slots:
    void initTestCase()
    {
        // --print-address=1 makes the daemon write its address to file descriptor 1, its stdout,
        // which is read below.
        busDaemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!busDaemon.waitForStarted(BUS_START_LIMIT_MS))
            QSKIP("dbus-daemon is not installed (package dbus-daemon)");
        QVERIFY(busDaemon.waitForReadyRead(BUS_START_LIMIT_MS));
        // The first line of the daemon's stdout is its address.
        address = QString::fromUtf8(busDaemon.readLine()).trimmed();
        QVERIFY(!address.isEmpty());
        // Before the first use of the system bus: ours stands for it.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        // Types are registered before any message that carries them is marshalled.
        helper::registerTypes();
        qDBusRegisterMetaType<ScriptedSwitch>();
        QVERIFY(QDBusConnection::systemBus().isConnected());
        // This must follow the first use of systemBus, which creates the connection whose delivery
        // is being checked.
        QVERIFY(systemBusDelivers());
        // Moved before the thread starts, so the slots run in helperThread's event loop while
        // proxy calls block this thread.
        helper.moveToThread(&helperThread);
        helperThread.start();
    }

    void init()
    {
        helper.reset();
        // The helper is present at the start of every test; rows that need it absent remove it
        // themselves.
        QVERIFY(helperArrives());
    }

    void cleanup() { helperLeaves(); }

    void cleanupTestCase()
    {
        // The helper thread is stopped before the bus it serves is killed.
        helperThread.quit();
        helperThread.wait();
        busDaemon.kill();
        busDaemon.waitForFinished(BUS_START_LIMIT_MS);
    }

    void administratorIsTheHelpersAnswer_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("administrator");
        QTest::newRow("authorized") << QString() << true << true;
        QTest::newRow("polkit said no") << helper::error::NotAuthorized << true << false;
        QTest::newRow("another client controls") << helper::error::Busy << true << false;
        // Without a helper on the bus, nobody answers the call, and the answer must be false.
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
        QCOMPARE(HelperPrivileges().isAdministrator(), administrator);
        // Without a helper the call never reaches the scripted object, so lastMethod is checked
        // only when the helper is present.
        if (present)
            QCOMPARE(helper.lastMethod, QStringLiteral("Authorize"));
    }

    void firewallCarriesTheHelpersResult_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("previous");
        QTest::addColumn<int>("expected");
        QTest::newRow("cut done") << QString() << int(SwitchResult::Done) << -1
                                  << int(SwitchResult::Done);
        QTest::newRow("cut over a connected tunnel")
            << QString() << int(SwitchResult::Done) << int(TunnelState::Connected)
            << int(SwitchResult::Done);
        QTest::newRow("nothing to do") << QString() << int(SwitchResult::NothingToDo)
                                       << int(TunnelState::Cut) << int(SwitchResult::NothingToDo);
        QTest::newRow("nftables refused")
            << QString() << int(SwitchResult::Failed) << -1 << int(SwitchResult::Failed);
        QTest::newRow("outcome unknown here reads as failed")
            << QString() << 42 << -1 << int(SwitchResult::Failed);
        QTest::newRow("a state unknown here reads as none")
            << QString() << int(SwitchResult::Done) << 17 << int(SwitchResult::Done);
        QTest::newRow("not authorized")
            << helper::error::NotAuthorized << 0 << -1 << int(SwitchResult::Unavailable);
    }

    void firewallCarriesTheHelpersResult()
    {
        QFETCH(QString, error);
        QFETCH(int, outcome);
        QFETCH(int, previous);
        QFETCH(int, expected);
        helper.error = error;
        helper.switchResult.outcome = outcome;
        // A fixed code and detail that must arrive unchanged whenever no error is scripted.
        helper.switchResult.code = 7;
        helper.switchResult.detail = QStringLiteral("from the helper");
        helper.previous = previous;
        HelperFirewall firewall;
        FirewallPolicy cut;
        cut.state = TunnelState::Cut;
        const FirewallResult applied = firewall.apply(cut);
        QCOMPARE(helper.lastMethod, QStringLiteral("ApplyFirewall"));
        QCOMPARE(int(applied.result.outcome), expected);
        // A previous state is expected only for an answered call with a value from 0 to Error;
        // e.g. -1, 17 or the NotAuthorized row all give none.
        const bool known = error.isEmpty() && previous >= 0 && previous <= int(TunnelState::Error);
        QCOMPARE(applied.previous.has_value(), known);
        if (known)
            QCOMPARE(int(*applied.previous), previous);
        if (error.isEmpty()) {
            QCOMPARE(applied.result.code, 7);
            QCOMPARE(applied.result.detail, QStringLiteral("from the helper"));
        } else {
            // On an error reply, the detail must name the error that was received.
            QVERIFY(applied.result.detail.contains(error));
        }
        // reset meets the same script, so it must give the same expected outcome.
        QCOMPARE(int(firewall.reset().result.outcome), expected);
        QCOMPARE(helper.lastMethod, QStringLiteral("ResetFirewall"));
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
        // Seeded true, so the check below shows that restore cleared it.
        bool changed = true;
        QString why;
        QVERIFY(resolvers.restore(changed, why));
        QVERIFY(!changed);
        // On failure, the captured log is printed.
        QVERIFY2(log.lines().isEmpty(), qPrintable(log.dump()));
        // Acting without a helper must fail as Unavailable, unlike undoing.
        QCOMPARE(int(firewall.apply({}).result.outcome), int(SwitchResult::Unavailable));
        QVERIFY(!resolvers.useTunnelResolvers("tun0", {QHostAddress("198.19.53.1")}, why));
    }

    void firewallPolicyTravelsAsFields()
    {
        // Every field is set away from its default, with IPv4 and IPv6 endpoints, so a field lost
        // in transit breaks the equality.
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
        // The helper's first recorded argument is the policy as it decoded it from the bus.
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
        QTest::newRow("argument refused") << helper::error::Refused << false << false << true;
        // Only NotAuthorized, Busy and Refused raise a flag each; LimitsExceeded and Failed raise
        // none.
        QTest::newRow("too many calls waiting")
            << helper::error::LimitsExceeded << false << false << false;
        QTest::newRow("act failed") << helper::error::Failed << false << false << false;
    }

    void refusalsAreToldApart()
    {
        QFETCH(QString, error);
        helper.error = error;
        // ResetFirewall is used only as a method the scripted helper answers with the error.
        const HelperReply reply = HelperClient().call(helper::method::ResetFirewall);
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
        QTest::newRow("refused") << helper::error::Refused << true << false;
        QTest::newRow("failed") << helper::error::Failed << true << false;
        QTest::newRow("no helper") << QString() << false << false;
    }

    void resolversGoToTheHelper()
    {
        QFETCH(QString, error);
        QFETCH(bool, present);
        QFETCH(bool, changed);
        helper.error = error;
        helper.resolversChanged = changed;
        if (!present)
            helperLeaves();
        // Setting resolvers must succeed only with the helper present and no scripted error.
        const bool answers = present && error.isEmpty();
        HelperResolverConfig resolvers;
        QString why;
        QCOMPARE(resolvers.useTunnelResolvers(
                     "tun0", {QHostAddress("198.19.53.1"), QHostAddress("2001:db8::53")}, why),
                 answers);
        QCOMPARE(why.isEmpty(), answers);
        if (present) {
            QCOMPARE(helper.lastMethod, QStringLiteral("UseTunnelResolvers"));
            // The addresses travel as a list of their text forms.
            QCOMPARE(helper.lastArguments,
                     (QVariantList{"tun0", QStringList{"198.19.53.1", "2001:db8::53"}}));
        }
        if (!error.isEmpty())
            QVERIFY(why.contains(error));
        // Seeded to the opposite of the expected result in every row, so the comparison shows that
        // restore wrote the flag.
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
        QTest::newRow("IPv6 half via gateway")
            << "8000::" << 1 << "fd00::1" << QString() << int(RouteAlreadyExists);
        QTest::newRow("refused route")
            << "10.0.0.0" << 8 << "" << helper::error::Refused << int(RouteInvalidParameter);
        QTest::newRow("not authorized")
            << "128.0.0.0" << 1 << "" << helper::error::NotAuthorized << int(RouteAccessDenied);
    }

    void routeChangesGoToTheHelper()
    {
        QFETCH(QString, destination);
        QFETCH(int, prefix);
        QFETCH(QString, gateway);
        QFETCH(QString, error);
        QFETCH(int, code);
        helper.error = error;
        helper.routeCode = code;
        RouteRow row;
        row.destination = QHostAddress(destination);
        row.prefixLength = prefix;
        // An empty gateway column becomes a null address, as in the on-link row.
        row.gateway = gateway.isEmpty() ? QHostAddress() : QHostAddress(gateway);
        // A set interface index must also arrive unchanged in the comparison below.
        row.interfaceIndex = 17;
        HelperRoutes routes;
        QCOMPARE(routes.addRoute(row), code);
        QCOMPARE(helper.lastMethod, QStringLiteral("AddTunnelRoute"));
        QCOMPARE(qvariant_cast<RouteRow>(helper.lastArguments.value(0)), row);
        // Deleting meets the same script, so it must give the same code.
        QCOMPARE(routes.deleteRoute(row), code);
        QCOMPARE(helper.lastMethod, QStringLiteral("DeleteTunnelRoute"));
    }

    void dialUpValuesTravelAsFields_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("helperError");
        QTest::addColumn<int>("expected");
        QTest::newRow("dialled") << QString() << int(DialUpError::None) << int(DialUpError::None);
        QTest::newRow("server refused the password")
            << QString() << int(DialUpError::AuthenticationFailed)
            << int(DialUpError::AuthenticationFailed);
        QTest::newRow("code unknown here reads as refused")
            << QString() << 99 << int(DialUpError::Refused);
        QTest::newRow("value refused by the helper")
            << helper::error::Refused << 0 << int(DialUpError::InvalidInput);
        QTest::newRow("not authorized")
            << helper::error::NotAuthorized << 0 << int(DialUpError::DaemonUnavailable);
    }

    void dialUpValuesTravelAsFields()
    {
        QFETCH(QString, error);
        QFETCH(int, helperError);
        QFETCH(int, expected);
        helper.error = error;
        // Device and DNS servers are filled so that the fields of an answered dial can be checked
        // to arrive.
        helper.dialUpResult = {DialUpError(helperError),
                               QStringLiteral("why"),
                               QStringLiteral("ipsec0"),
                               {QHostAddress("198.19.53.1")}};
        HelperIkeDialer dialer;
        const DialUpResult written =
            dialer.writeEntry("KORVANE", DialUpKind::IKEv2, "vpn.example", "user@example");
        QCOMPARE(helper.lastArguments,
                 (QVariantList{"KORVANE", int(DialUpKind::IKEv2), "vpn.example", "user@example"}));
        QCOMPARE(int(written.error), expected);
        // A password with a space and a quote must arrive byte for byte as one field.
        const DialUpResult dialled = dialer.dial("KORVANE", "user@example", "pa ss\"word");
        QCOMPARE(helper.lastMethod, QStringLiteral("IkeDial"));
        QCOMPARE(helper.lastArguments, (QVariantList{"KORVANE", "user@example", "pa ss\"word"}));
        QCOMPARE(int(dialled.error), expected);
        // Device and servers are only compared when the helper answered rather than refused.
        if (error.isEmpty()) {
            QCOMPARE(dialled.device, QStringLiteral("ipsec0"));
            QCOMPARE(dialled.dnsServers, QList<QHostAddress>{QHostAddress("198.19.53.1")});
        }
        QCOMPARE(int(dialer.hangUp("KORVANE").error), expected);
        QCOMPARE(int(dialer.deleteEntry("KORVANE").error), expected);
        QCOMPARE(helper.lastMethod, QStringLiteral("IkeDeleteEntry"));
    }

    void sharedKeysNeverLeave()
    {
        HelperIkeDialer dialer;
        // Storing a shared key is answered locally as Unsupported; the unchanged lastMethod shows
        // that no call reached the helper.
        QCOMPARE(dialer.storeSharedKey("KORVANE", "secret").error, DialUpError::Unsupported);
        QVERIFY(helper.lastMethod.isEmpty());
    }

    void noHelperMeansDaemonUnavailable()
    {
        helperLeaves();
        HelperIkeDialer dialer;
        QCOMPARE(dialer.dial("KORVANE", "u", "p").error, DialUpError::DaemonUnavailable);
        // Without a helper, isConnected must report false.
        QVERIFY(!dialer.isConnected("KORVANE"));
    }

    void openVpnStartIsAnswered_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("outcome");
        QTest::newRow("started") << QString() << int(OpenVpnProcess::StartResult::Started);
        QTest::newRow("directive refused")
            << helper::error::Refused << int(OpenVpnProcess::StartResult::Refused);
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
        // The whole configuration, newlines included, travels as one string argument.
        const OpenVpnProcess::StartResult started = openVpn.start("client\nverb 1\n");
        QCOMPARE(int(started.outcome), outcome);
        QCOMPARE(helper.lastArguments, QVariantList{"client\nverb 1\n"});
        // The proxy counts as running only after a start the helper answered.
        QCOMPARE(openVpn.isRunning(), error.isEmpty());
    }

    void openVpnOutputAndEndComeAsSignals_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("crashed");
        QTest::addColumn<bool>("failure");
        QTest::newRow("fatal exit") << 1 << false << true;
        QTest::newRow("clean exit") << 0 << false << false;
        // A crashed exit is not counted as a failure, while a clean exit with code 1 is.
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
        emitFromHelper(helper::signal::OpenVpnOutput, {"line one\n"});
        emitFromHelper(helper::signal::OpenVpnOutput, {"Initialization Sequence Completed\n"});
        // Signals arrive through the event loop, so the count is polled with a timeout.
        QTRY_COMPARE_WITH_TIMEOUT(output.count(), 2, SIGNAL_LIMIT_MS);
        QCOMPARE(openVpn.takeOutput(),
                 QStringLiteral("line one\nInitialization Sequence Completed\n"));
        // takeOutput hands over the buffered text and empties it, so a second take is empty.
        QCOMPARE(openVpn.takeOutput(), QString());
        emitFromHelper(helper::signal::OpenVpnExited, {exitCode, crashed});
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, SIGNAL_LIMIT_MS);
        QVERIFY(!openVpn.isRunning());
        QCOMPARE(openVpn.exitedWithFailure(), failure);
        // Output of a client taken as ended is not mixed into the next start's.
        emitFromHelper(helper::signal::OpenVpnOutput, {"late\n"});
        // Once restarted, the line sent after the exit must not reach the new start's output.
        QVERIFY(openVpn.start("client\n").started());
        QCOMPARE(openVpn.takeOutput(), QString());
    }

    void signalsOfAnotherSenderAreIgnored()
    {
        HelperOpenVpnProcess openVpn;
        QVERIFY(openVpn.start("client\n").started());
        QSignalSpy ended(&openVpn, &OpenVpnProcess::ended);
        // Any client of the bus may send a signal of that name; only the helper's count.
        QDBusMessage forged = QDBusMessage::createSignal(helper::objectPath, helper::interfaceName,
                                                         helper::signal::OpenVpnExited);
        forged.setArguments({1, false});
        // The forger has its own unique name, which does not own the helper's service name.
        QDBusConnection forger = QDBusConnection::connectToBus(address, "forger");
        QVERIFY(forger.send(forged));
        // A round trip on the same connection: the bus has passed the forged signal on before
        // the helper's next one.
        QVERIFY(forger
                    .call(QDBusMessage::createMethodCall("org.freedesktop.DBus",
                                                         "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId"))
                    .type() == QDBusMessage::ReplyMessage);
        // The spy is made only after the round trip, so it counts only the helper's signal.
        QSignalSpy output(&openVpn, &OpenVpnProcess::outputReady);
        emitFromHelper(helper::signal::OpenVpnOutput, {"after\n"});
        QTRY_COMPARE_WITH_TIMEOUT(output.count(), 1, SIGNAL_LIMIT_MS);
        QCOMPARE(openVpn.takeOutput(), QStringLiteral("after\n"));
        // No end and a running proxy show that the forged exit signal was ignored.
        QCOMPARE(ended.count(), 0);
        QVERIFY(openVpn.isRunning());
        QDBusConnection::disconnectFromBus("forger");
    }

    void helperLeavingEndsItsOpenVpn()
    {
        HelperOpenVpnProcess openVpn;
        QVERIFY(openVpn.start("client\n").started());
        QSignalSpy ended(&openVpn, &OpenVpnProcess::ended);
        // The helper's name and connection go away without any exit signal being sent.
        helperLeaves();
        QTRY_COMPARE_WITH_TIMEOUT(ended.count(), 1, SIGNAL_LIMIT_MS);
        QVERIFY(!openVpn.isRunning());
        // A failure: the attempt it belonged to is not started again.
        QVERIFY(openVpn.exitedWithFailure());
    }

    void stopAsksTheHelperOnlyWhenRunning()
    {
        HelperOpenVpnProcess openVpn;
        // Before any start, stop sends nothing to the helper.
        openVpn.stop(0);
        QVERIFY(helper.lastMethod.isEmpty());
        QVERIFY(openVpn.start("client\n").started());
        QSignalSpy ended(&openVpn, &OpenVpnProcess::ended);
        openVpn.stop(0);
        QCOMPARE(helper.lastMethod, QStringLiteral("StopOpenVpn"));
        // The end is counted without waiting, so stop emits it before it returns.
        QCOMPARE(ended.count(), 1);
        QVERIFY(!openVpn.isRunning());
    }
};

QTEST_GUILESS_MAIN(TestHelperProxies)
#include "test_helper_proxies.moc"
