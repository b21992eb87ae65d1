// The connection machinery for real, in the network lab: the chain connects over OpenVPN UDP
// and TCP and the traffic really leaves through the tunnel, and a disconnect lets the server
// drop the client at once; a broken server is detected by the keeper and the chain
// re-establishes the tunnel; with the kill switch on, a break cuts the client off and the next
// connect brings it back; a server that is down fails within the limits and leaves nothing
// behind, and so do a server whose certificate authority is not the account's and a public-IP
// answer that stays unprotected; a client killed mid-session is replaced.
//
// Each test function runs twice: in the test run's namespace it brings up the lab and runs
// itself again inside the lab's client namespace, where the real objects do their work. They act
// with the direct facilities, as root: the facilities the helper itself uses. The program as a
// user meets it, through the helper, is tested in tests/e2e/test_program_helper.cpp.

#include "support/lab_rig.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>

using namespace korvane;
using namespace korvane::test;

namespace {

// Short service and probe periods: a dead tunnel costs one service timeout per check.
const int SERVICE_TIMEOUT_MS = 2000;
const int PROBE_PAUSE_MS = 100;

bool tunnelDeviceExists()
{
    return !QDir(QStringLiteral("/sys/class/net"))
                .entryList({QStringLiteral("tun*")}, QDir::Dirs | QDir::System)
                .isEmpty();
}

// OpenVPN processes (their pids) running in this namespace.
QStringList openVpnProcesses()
{
    QStringList found;
    const QString here = currentNetns();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& pid : pids) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "openvpn" &&
            netnsOfProcess(pid) == here)
            found << pid;
    }
    return found;
}

// What the chain left running in this namespace: OpenVPN processes and tun devices.
QStringList leftovers()
{
    QStringList found;
    for (const QString& pid : openVpnProcesses())
        found << QStringLiteral("openvpn process ") + pid;
    if (tunnelDeviceExists())
        found << QStringLiteral("a tun device");
    return found;
}

// Entries of `now` that were not there `before`.
QStringList newcomers(const QStringList& now, const QStringList& before)
{
    QStringList fresh;
    for (const QString& entry : now)
        if (!before.contains(entry))
            fresh << entry;
    return fresh;
}

// The lab's server over OpenVPN UDP with the short limits.
bool initUdp(LabRig& rig, bool killSwitch)
{
    return rig.init(ProtocolType::OpenVpnUdp, killSwitch, shortLabTiming(), SERVICE_TIMEOUT_MS);
}

// The inner run's private settings and key files, away from the user's own.
QProcessEnvironment privateHome(const QTemporaryDir& dir)
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    return env;
}

} // namespace

class TestE2eOpenVpn : public QObject
{
    Q_OBJECT

    LabFixture lab;
    QTemporaryDir home;

    // The outer half of every test: the lab up (once), then this function again inside it.
    void runInside(const char* function)
    {
        const QString reason = LabFixture::unavailableReason();
        if (!reason.isEmpty()) {
            if (e2eRequired())
                QFAIL(qPrintable(reason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));
            QSKIP(qPrintable(reason));
        }
        if (lab.name().isEmpty())
            QVERIFY2(lab.up(), qPrintable(lab.lastError()));
        QString name = QString::fromLatin1(function);
        if (QTest::currentDataTag())
            name += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());
        const NetnsRun inner = lab.runSelf(name, 180000, privateHome(home));
        // The verdict is at the end of the inner run's log.
        QVERIFY2(inner.ok(), inner.output.right(6000).constData());
        QVERIFY2(inner.output.contains("PASS   : TestE2eOpenVpn::" + QByteArray(function)),
                 inner.output.right(6000).constData());
    }

    // The chain comes back on its own: a successful re-establishment, traffic protected again,
    // and a clean disconnect.
    void verifyReestablished(LabRig& rig, QSignalSpy& finished, int timeoutMs)
    {
        QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty() && finished.last().at(0).toBool(), timeoutMs);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Connected);
        QVERIFY(StandInClient(rig.env).publicIp().isProtected);
        QVERIFY(rig.chain->disconnect().success);
        QTRY_VERIFY_WITH_TIMEOUT(leftovers().isEmpty(), 10000);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<ConnectionKeeper::BreakReason>();
        QVERIFY(home.isValid());
    }

    void connectsAndTrafficLeavesThroughTunnel_data()
    {
        QTest::addColumn<int>("protocol");
        QTest::newRow("udp") << int(ProtocolType::OpenVpnUdp);
        QTest::newRow("tcp") << int(ProtocolType::OpenVpnTcp);
    }

    void connectsAndTrafficLeavesThroughTunnel()
    {
        QFETCH(int, protocol);
        if (selfNetns().isEmpty())
            return runInside("connectsAndTrafficLeavesThroughTunnel");
        assertNotHostNetns();
        LabRig rig(PROBE_PAUSE_MS);
        QVERIFY(rig.init(QFlags<ProtocolType>(ProtocolType(protocol)), false, shortLabTiming(),
                         SERVICE_TIMEOUT_MS));
        StandInClient probe(rig.env);
        QVERIFY(!probe.publicIp().isProtected);
        const QString proto = protocol == int(ProtocolType::OpenVpnUdp) ? QStringLiteral("udp")
                                                                        : QStringLiteral("tcp");
        QStringList before;
        QVERIFY(labServerClients(rig.env, proto, before));

        const OperationResult result = rig.chain->connect(rig.server);
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(rig.chain->mode(), ConnectionChain::Connected);
        QCOMPARE(rig.modes,
                 (QVector<int>{ConnectionChain::Connecting, ConnectionChain::Connected}));
        // Checked apart from the chain's own after-connect check: a fresh request, from the
        // exit address.
        const PublicIp through = probe.publicIp();
        QVERIFY2(through.answered, qPrintable(through.error));
        QVERIFY(through.isProtected);
        QCOMPARE(through.ip, rig.env.value(QStringLiteral("KORVANE_LAB_EXIT_ADDR")));
        QVERIFY(tunnelDeviceExists());
        // The server holds this client (its list is rewritten every second).
        QStringList held;
        QTRY_VERIFY_WITH_TIMEOUT(
            labServerClients(rig.env, proto, held) && newcomers(held, before).size() == 1, 5000);
        const QStringList ours = newcomers(held, before);

        QElapsedTimer stopping;
        stopping.start();
        QVERIFY(rig.chain->disconnect().success);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Disconnected);
        QVERIFY2(stopping.elapsed() < 5000, qPrintable(QString::number(stopping.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(leftovers().isEmpty(), 10000);
        // The client told the server that it left: the server lets it go at once, not at a
        // timeout (UDP has no connection whose end the server would see; the lab's server never
        // times a client out). The bound leaves room for its status file, rewritten every
        // second, on a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(
            labServerClients(rig.env, proto, held) && !held.contains(ours.at(0)), 15000);
        const PublicIp direct = probe.publicIp();
        QVERIFY2(direct.answered, qPrintable(direct.error));
        QVERIFY(!direct.isProtected);
    }

    void keeperDetectsBreakAndChainReestablishes()
    {
        if (selfNetns().isEmpty())
            return runInside("keeperDetectsBreakAndChainReestablishes");
        assertNotHostNetns();
        LabRig rig(PROBE_PAUSE_MS);
        QVERIFY(initUdp(rig, false));
        QVERIFY2(rig.chain->connect(rig.server).success, "first connect");
        QSignalSpy started(rig.chain.get(), &ConnectionChain::reestablishStarted);
        QSignalSpy finished(rig.chain.get(), &ConnectionChain::reestablishFinished);

        QVERIFY(labCommand(rig.env, QStringLiteral("break")));
        QVERIFY(started.wait(20000));
        QVERIFY(labCommand(rig.env, QStringLiteral("restore")));
        // Attempts repeat every reestablishment period until one comes up.
        verifyReestablished(rig, finished, 60000);
    }

    void killSwitchCutsClientOffUntilNextConnect()
    {
        if (selfNetns().isEmpty())
            return runInside("killSwitchCutsClientOffUntilNextConnect");
        assertNotHostNetns();
        LabRig rig(PROBE_PAUSE_MS);
        QVERIFY(initUdp(rig, true));
        QVERIFY2(rig.chain->connect(rig.server).success, "first connect");
        QSignalSpy expired(rig.chain.get(), &ConnectionChain::protocolsExpired);

        QVERIFY(labCommand(rig.env, QStringLiteral("break")));
        QVERIFY(expired.wait(20000));
        QCOMPARE(rig.chain->mode(), ConnectionChain::Failed);
        QVERIFY(rig.chain->isKillswitched());
        // Cut off: neither the tunnel nor the direct path answers.
        const PublicIp cut = StandInClient(rig.env).publicIp(1500);
        QVERIFY(!cut.answered);
        QVERIFY(!tunnelDeviceExists());

        QVERIFY(labCommand(rig.env, QStringLiteral("restore")));
        const OperationResult again = rig.chain->connect(rig.server);
        QVERIFY2(again.success, qPrintable(again.message));
        QVERIFY(!rig.chain->isKillswitched());
        QVERIFY(StandInClient(rig.env).publicIp().isProtected);
        QVERIFY(rig.chain->disconnect().success);
        QTRY_VERIFY_WITH_TIMEOUT(leftovers().isEmpty(), 10000);
    }

    void serverDownFailsWithinLimitsLeavingNothing()
    {
        if (selfNetns().isEmpty())
            return runInside("serverDownFailsWithinLimitsLeavingNothing");
        assertNotHostNetns();
        LabRig rig(PROBE_PAUSE_MS);
        QVERIFY(initUdp(rig, false));
        QVERIFY(labCommand(rig.env, QStringLiteral("break")));
        QElapsedTimer timer;
        timer.start();
        const OperationResult result = rig.chain->connect(rig.server);
        const qint64 elapsed = timer.elapsed();
        QVERIFY(labCommand(rig.env, QStringLiteral("restore")));
        QVERIFY(!result.success);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Failed);
        QVERIFY2(elapsed < 2 * shortLabTiming().ovpn.openConnectionTimeoutMs + 5000,
                 qPrintable(QString::number(elapsed)));
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(", ")));
        QVERIFY(!StandInClient(rig.env).publicIp().isProtected);
    }

    void clientKilledMidSessionIsReestablished()
    {
        if (selfNetns().isEmpty())
            return runInside("clientKilledMidSessionIsReestablished");
        assertNotHostNetns();
        LabRig rig(PROBE_PAUSE_MS);
        QVERIFY(initUdp(rig, false));
        QVERIFY2(rig.chain->connect(rig.server).success, "first connect");
        const QStringList clients = openVpnProcesses();
        QCOMPARE(clients.size(), 1);
        QSignalSpy finished(rig.chain.get(), &ConnectionChain::reestablishFinished);

        // Its tunnel and routes go with it: the next check sees the direct path, unprotected.
        QVERIFY(::kill(clients.first().toInt(), SIGKILL) == 0);
        verifyReestablished(rig, finished, 30000);
    }

    void unprotectedAnswerAfterConnectTearsTunnelDown()
    {
        if (selfNetns().isEmpty())
            return runInside("unprotectedAnswerAfterConnectTearsTunnelDown");
        assertNotHostNetns();
        StandInClient service(LabEnv::current());
        const QJsonObject unprotected{
            {"path", "/ip/json"},
            {"body", R"({"ip": "198.18.1.2", "protected": false, "country_code": "US"})"}};
        QVERIFY(service.control({{"override", QJsonArray{unprotected}}}));
        const auto reset = qScopeGuard([&] { service.control({{"reset", true}}); });

        LabRig rig(PROBE_PAUSE_MS);
        QVERIFY(initUdp(rig, false));
        const OperationResult result = rig.chain->connect(rig.server);
        QVERIFY(!result.success);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Failed);
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(", ")));
    }

    void wrongCertificateAuthorityFailsLeavingNothing()
    {
        if (selfNetns().isEmpty())
            return runInside("wrongCertificateAuthorityFailsLeavingNothing");
        assertNotHostNetns();
        const LabEnv env = LabEnv::current();
        StandInClient service(env);
        // The account's OpenVPN authority becomes another one (the stand-in's own), before the
        // core reads and keeps the account.
        QJsonObject account = service.get(QStringLiteral("/user?scope=appp,subscription,vpn"));
        QFile otherCa(env.value(QStringLiteral("KORVANE_EXTRA_CA")));
        QVERIFY(!account.isEmpty() && otherCa.open(QIODevice::ReadOnly));
        QJsonObject data = account.value("data").toObject();
        QJsonObject vpn = data.value("vpn").toObject();
        QJsonObject material = vpn.value("data").toObject();
        QVERIFY(!material.value("ca").toString().isEmpty());
        material.insert("ca", QString::fromLatin1(otherCa.readAll()));
        vpn.insert("data", material);
        data.insert("vpn", vpn);
        account.insert("data", data);
        const QJsonObject override{{"path", "/user"},
                                   {"body", QString::fromUtf8(QJsonDocument(account).toJson())}};
        QVERIFY(service.control({{"override", QJsonArray{override}}}));
        const auto reset = qScopeGuard([&] { service.control({{"reset", true}}); });

        LabRig rig(PROBE_PAUSE_MS);
        QVERIFY(initUdp(rig, false));
        const OperationResult result = rig.chain->connect(rig.server);
        QVERIFY(!result.success);
        QCOMPARE(rig.chain->mode(), ConnectionChain::Failed);
        QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(", ")));
        QVERIFY(!service.publicIp().isProtected);
    }
};

QTEST_GUILESS_MAIN(TestE2eOpenVpn)
#include "test_e2e_openvpn.moc"
