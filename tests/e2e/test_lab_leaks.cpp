// No leak in any state, counted on the wire: the whole test program runs in the lab's client
// namespace (OpenVPN UDP and TCP servers and the IKEv2 responder), and the lab's counters on the
// client's uplink say what left and to where while the program connects, while it is connected
// and after it disconnected. Lookups made while connected reach only the tunnel's resolver,
// whatever the user's own charon in the namespace loads (it has no resolver plugin).
// The core facade acts with the direct facilities, in this process as root: the facilities the
// helper itself uses. The program as a user meets it, through the helper, is tested in
// tests/e2e/test_program_helper.cpp.

#include "server_api.h"
#include "support/lab_wire.h"
#include "support/network_state.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QFile>
#include <QtTest>
#include <unistd.h>

using namespace korvane::test;

namespace {

const int LOOKUPS = 5;

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString flowsText(const QList<WireFlow>& flows)
{
    QStringList lines;
    for (const WireFlow& flow : flows)
        lines << flow.text();
    return lines.join(QStringLiteral("; "));
}

} // namespace

class TestLabLeaks : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void noLeakInAnyState_data();
    void noLeakInAnyState();

private:
    /// Looks up fresh names through the system resolver: every one must be answered by the
    /// resolver whose answer is `answerKey` and reach the log `seenKey`, none the log
    /// `unseenKey`.
    void lookUpThrough(const QString& tag, const char* answerKey, const char* seenKey,
                       const char* unseenKey);

    LabEnv m_lab;
    /// One set for the whole run: the key that protects the saved sign-in is read once per
    /// process.
    std::unique_ptr<TemporaryUserDirs> m_dirs;
};

void TestLabLeaks::initTestCase()
{
    const QString unavailable = qEnvironmentVariable("KORVANE_IKEV2_LAB_UNAVAILABLE");
    if (!unavailable.isEmpty()) {
        if (e2eRequired())
            QFAIL(qPrintable("the lab is required but cannot run: " + unavailable));
        QSKIP(qPrintable(unavailable));
    }
    assertNotHostNetns();
    m_lab = LabEnv::current();
    m_dirs.reset(new TemporaryUserDirs);
    QVERIFY2(!m_lab.value(QStringLiteral("KORVANE_LAB_USER_CHARON_VICI")).isEmpty(),
             "the lab was brought up without IKEv2");
    QVERIFY2(!m_lab.value(QStringLiteral("KORVANE_LAB_TUNNEL_DNS_ADDR")).isEmpty(),
             "the lab has no resolvers");
}

void TestLabLeaks::lookUpThrough(const QString& tag, const char* answerKey, const char* seenKey,
                                 const char* unseenKey)
{
    const QString seenLog = m_lab.value(QString::fromLatin1(seenKey));
    const QString unseenLog = m_lab.value(QString::fromLatin1(unseenKey));
    for (int i = 0; i < LOOKUPS; ++i) {
        const QString name = QStringLiteral("%1-%2.lab.test").arg(tag).arg(i);
        QCOMPARE(lab_probe::lookUp(name), m_lab.value(QString::fromLatin1(answerKey)));
        QVERIFY2(readFile(seenLog).contains(QLatin1Char(' ') + name + QLatin1Char(' ')),
                 qPrintable(name + " did not reach " + seenLog));
        QVERIFY2(!readFile(unseenLog).contains(QLatin1Char(' ') + name + QLatin1Char(' ')),
                 qPrintable(name + " reached " + unseenLog));
    }
}

void TestLabLeaks::noLeakInAnyState_data()
{
    QTest::addColumn<int>("protocol");
    QTest::newRow("OpenVPN UDP") << int(ProtocolType::OpenVpnUdp);
    QTest::newRow("OpenVPN TCP") << int(ProtocolType::OpenVpnTcp);
    QTest::newRow("IKEv2") << int(ProtocolType::IKEv2);
}

void TestLabLeaks::noLeakInAnyState()
{
    QFETCH(int, protocol);
    const QString word = leak_policy::protocolWord(protocol);
    const QString tag = QStringLiteral("%1-%2").arg(word).arg(::getpid());
    const NetworkState before = NetworkState::now();
    korvane::ServerApi api;
    korvane::VpnManager facade(api);
    facade.settings().setProtocolTypes(QFlags<ProtocolType>(protocol));
    const OperationResult signIn =
        facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD);
    QVERIFY2(signIn.success, qPrintable(signIn.message));
    LabWire wire(m_lab);
    QList<WireFlow> flows;

    // Connecting: the service's requests and the VPN server's handshake only.
    QVERIFY2(wire.reset(), qPrintable(wire.error()));
    const OperationResult connected = facade.connect();
    QVERIFY2(connected.success, qPrintable(connected.message));
    QVERIFY2(wire.read(flows), qPrintable(wire.error()));
    QVERIFY2(disallowed(flows, leak_policy::connecting(m_lab, word)).isEmpty(),
             qPrintable("left while connecting: " +
                        disallowed(flows, leak_policy::connecting(m_lab, word)).join("; ") +
                        "; all: " + flowsText(flows)));
    QVERIFY2(seen(flows, leak_policy::tunnel(m_lab, word).first()),
             qPrintable("the counters saw no handshake: " + flowsText(flows)));

    // Connected: lookups and the program's own checks go through the tunnel, to its resolver.
    QVERIFY2(wire.reset(), qPrintable(wire.error()));
    lookUpThrough(tag + QStringLiteral("-in"), "KORVANE_LAB_TUNNEL_DNS_ANSWER",
                  "KORVANE_LAB_TUNNEL_DNS_LOG", "KORVANE_LAB_LOCAL_DNS_LOG");
    facade.udpateIpInformation();
    QVERIFY(facade.isProtected());
    QVERIFY2(wire.read(flows), qPrintable(wire.error()));
    QVERIFY2(disallowed(flows, leak_policy::connected(m_lab, word)).isEmpty(),
             qPrintable("left outside the tunnel while connected: " +
                        disallowed(flows, leak_policy::connected(m_lab, word)).join("; ") +
                        "; all: " + flowsText(flows)));
    QVERIFY2(seen(flows, leak_policy::tunnel(m_lab, word).at(word == "ikev2" ? 1 : 0)),
             qPrintable("the counters saw no tunnel traffic: " + flowsText(flows)));

    // After disconnect: everything as before, lookups to the system resolver again.
    const OperationResult disconnected = facade.disconnect();
    QVERIFY2(disconnected.success, qPrintable(disconnected.message));
    QTRY_COMPARE_WITH_TIMEOUT(NetworkState::now().text(), before.text(), 5000);
    QVERIFY2(wire.reset(), qPrintable(wire.error()));
    lookUpThrough(tag + QStringLiteral("-out"), "KORVANE_LAB_LOCAL_DNS_ANSWER",
                  "KORVANE_LAB_LOCAL_DNS_LOG", "KORVANE_LAB_TUNNEL_DNS_LOG");
    QVERIFY2(wire.read(flows), qPrintable(wire.error()));
    QVERIFY2(seen(flows,
                  {QStringLiteral("udp"), m_lab.value(QStringLiteral("KORVANE_LAB_LOCAL_DNS_ADDR")),
                   QStringLiteral("53")}),
             qPrintable("lookups did not go to the system resolver: " + flowsText(flows)));
}

QTEST_GUILESS_MAIN(TestLabLeaks)
#include "test_lab_leaks.moc"
