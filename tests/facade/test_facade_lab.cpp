// The facade and the program end to end in the network lab: real OpenVPN servers, the stand-in
// service and real traffic through the tunnel. Each test function brings its work into the lab's
// client namespace (the outer run only sets up and judges).

#include "settings.h"
#include "support/lab_fixture.h"
#include "support/program_run.h"
#include "support/temporary_user_dirs.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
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
    nft.start(QStringLiteral("nft"),
              {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
               QStringLiteral("korvane_killswitch")});
    return nft.waitForFinished(10000) && nft.exitStatus() == QProcess::NormalExit &&
           nft.exitCode() == 0;
}

/// The public-IP answer as this namespace sees it now, asked with the saved sign-in.
IpGettingResult publicIp()
{
    korvane::ServerApi api;
    api.setTimeout(5000);
    api.setToken(korvane::Settings().token());
    return api.receiveIp();
}

} // namespace

class TestFacadeLab : public QObject
{
    Q_OBJECT

private slots:
    void connectAndDisconnectOverOpenVpn_data();
    void connectAndDisconnectOverOpenVpn();
    void destructionRestoresACutNetwork();
    void secondInstanceKeepsTheFirstOnesTunnel();

private:
    /// Outer run: brings the lab up once and runs the current test row inside its client
    /// namespace, where selfNetns() is set and the work is done.
    void runInLab();

    LabFixture lab;
};

void TestFacadeLab::runInLab()
{
    const QString reason = LabFixture::unavailableReason();
    if (!reason.isEmpty()) {
        if (e2eRequired())
            QFAIL(qPrintable(reason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));
        QSKIP(qPrintable(reason));
    }
    if (lab.name().isEmpty())
        QVERIFY2(lab.up(), qPrintable(lab.lastError()));
    QString function = QString::fromLatin1(QTest::currentTestFunction());
    if (QTest::currentDataTag())
        function += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());
    const NetnsRun inner = lab.runSelf(function, INNER_LIMIT_MS);
    // The verdict's message is cut short; the whole inner run goes to standard error.
    if (!inner.ok())
        std::fwrite(inner.output.constData(), 1, size_t(inner.output.size()), stderr);
    QVERIFY2(inner.ok(), "the inner run failed");
    QVERIFY2(inner.output.contains("PASS   : TestFacadeLab::"), inner.output.constData());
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

void TestFacadeLab::secondInstanceKeepsTheFirstOnesTunnel()
{
    if (selfNetns().isEmpty()) {
        runInLab();
        return;
    }
    assertNotHostNetns();
    QTemporaryDir ipcFolder;
    QVERIFY(ipcFolder.isValid());
    // The single-instance marker's key file lives in the runtime folder, its semaphore's in TMPDIR.
    qputenv("TMPDIR", QFile::encodeName(ipcFolder.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(ipcFolder.path()));
    TemporaryUserDirs dirs;
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));

    ProgramRun first;
    QVERIFY(first.start());
    QVERIFY(first.log.waitFor(QStringLiteral("Connected to"), 90000));
    QVERIFY(publicIp().isProtected);

    ProgramRun second;
    QVERIFY(second.start());
    QVERIFY(second.waitForCleanExit());
    QVERIFY(!second.log.waitFor(QStringLiteral("Korvane is started"), 0));

    QCOMPARE(first.process.state(), QProcess::Running);
    QVERIFY(hasTunnelDevice());
    const IpGettingResult during = publicIp();
    QCOMPARE(during.code, 0);
    QVERIFY(during.isProtected);

    // A clean quit takes the tunnel down with the program.
    QVERIFY(first.terminate());
    QVERIFY(!hasTunnelDevice());
    const IpGettingResult after = publicIp();
    QCOMPARE(after.code, 0);
    QVERIFY(!after.isProtected);
}

QTEST_GUILESS_MAIN(TestFacadeLab)
#include "test_facade_lab.moc"
