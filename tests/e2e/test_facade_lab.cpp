// The facade end to end in the network lab over the direct facilities, the ones the helper acts
// with as root: real OpenVPN servers, the stand-in service and real traffic through the tunnel.
// Each test function brings its work into the lab's client namespace (the outer run only sets up
// and judges). The program itself, as the user through the helper, is test_program_helper's.

#include "settings.h"
#include "support/lab_fixture.h"
#include "support/lab_rig.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QtTest>
#include <memory>

using namespace korvane::test;

namespace {

const int INNER_LIMIT_MS = 180000;

QString labValue(const char* key)
{
    return LabEnv::current().value(QString::fromLatin1(key));
}

bool hasTunnelDevice()
{
    for (const QNetworkInterface& device : QNetworkInterface::allInterfaces()) {
        if (device.flags() & QNetworkInterface::IsPointToPoint)
            return true;
    }
    return false;
}

bool killSwitchTableExists()
{
    QProcess nft;
    nft.start(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"),
                                      QStringLiteral("inet"), QStringLiteral("korvane")});
    return nft.waitForFinished(10000) && nft.exitStatus() == QProcess::NormalExit &&
           nft.exitCode() == 0 && nft.readAllStandardOutput().contains("korvane state 4");
}

} // namespace

class TestFacadeLab : public QObject
{
    Q_OBJECT

private slots:
    void connectAndDisconnectOverOpenVpn_data();
    void connectAndDisconnectOverOpenVpn();
    void destructionRestoresACutNetwork();

private:
    /// Outer run: brings the lab up once and runs the current test row inside its client
    /// namespace, where selfNetns() is set and the work is done.
    void runInLab();

    LabFixture lab;
};

void TestFacadeLab::runInLab()
{
    KORVANE_RUN_IN_LAB(lab, INNER_LIMIT_MS);
}

void TestFacadeLab::connectAndDisconnectOverOpenVpn_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("udp") << int(ProtocolType::OpenVpnUdp);
    QTest::newRow("tcp") << int(ProtocolType::OpenVpnTcp);
}

void TestFacadeLab::connectAndDisconnectOverOpenVpn()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    QFETCH(int, protocol);
    TemporaryUserDirs dirs;
    korvane::ServerApi api;
    korvane::VpnManager facade(api);
    facade.settings().setProtocolTypes(QFlags<ProtocolType>(protocol));
    const OperationResult signIn =
        facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
    QVERIFY2(signIn.success, qPrintable(signIn.message));
    QVERIFY(!facade.isConnected());
    QCOMPARE(facade.ipAdress(), labValue("KORVANE_LAB_CLIENT_ADDR"));

    const OperationResult connected = facade.connect();
    QVERIFY2(connected.success, qPrintable(connected.message));
    QCOMPARE(facade.connection().mode(), korvane::ConnectionChain::Connected);
    facade.udpateIpInformation();
    QVERIFY(facade.isConnected());
    QVERIFY(facade.isProtected());
    QCOMPARE(facade.ipAdress(), labValue("KORVANE_LAB_EXIT_ADDR"));
    QCOMPARE(facade.isProtectedText(), QStringLiteral("label.protected"));

    const OperationResult disconnected = facade.disconnect();
    QVERIFY2(disconnected.success, qPrintable(disconnected.message));
    QCOMPARE(facade.connection().mode(), korvane::ConnectionChain::Disconnected);
    facade.udpateIpInformation();
    QVERIFY(!facade.isConnected());
    QCOMPARE(facade.ipAdress(), labValue("KORVANE_LAB_CLIENT_ADDR"));
    QVERIFY(!hasTunnelDevice());
}

void TestFacadeLab::destructionRestoresACutNetwork()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    TemporaryUserDirs dirs;
    korvane::ServerApi api;
    std::unique_ptr<korvane::VpnManager> facade(new korvane::VpnManager(api));
    facade->settings().setKillSwitch(true);
    facade->settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    QVERIFY(
        facade->loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD).success);
    const OperationResult connected = facade->connect();
    QVERIFY2(connected.success, qPrintable(connected.message));
    QVERIFY(hasTunnelDevice());

    // The kill switch cuts the network while the tunnel still runs. No event loop runs from here
    // on, so the keeper does not notice the cut before the facade goes.
    facade->killSwitcher().stopInternet();
    QVERIFY(facade->killSwitchWasDisconnectingTheInternet());
    QVERIFY(killSwitchTableExists());

    facade.reset();

    QVERIFY(!killSwitchTableExists());
    QVERIFY(!hasTunnelDevice());
    const IpGettingResult after = api.receiveIp();
    QCOMPARE(after.code, 0);
    QVERIFY(!after.isProtected);
    QCOMPARE(after.ip, labValue("KORVANE_LAB_CLIENT_ADDR"));
}

QTEST_GUILESS_MAIN(TestFacadeLab)
#include "test_facade_lab.moc"
