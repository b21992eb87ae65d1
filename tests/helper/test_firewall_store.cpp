// The helper's stored resting policy: what of a policy holds without a tunnel, written whole,
// read back, and a damaged store blocking rather than opening the network.

#include "firewall_store.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace korvane;
using os::TunnelState;

class TestFirewallStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path() const { return m_dir.path() + QStringLiteral("/state/firewall.json"); }

private slots:
    // Runs before every data row, so a store left by an earlier row can never be what a later
    // row's load reads back.
    void init() { QFile::remove(path()); }

    void restingPartRoundTrips_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("lockdown");
        QTest::addColumn<bool>("allowLan");
        // A value of -1 means load must return no policy at all; otherwise it is the TunnelState
        // the stored policy comes back with.
        QTest::addColumn<int>("stored"); // the state read back; -1: nothing stored
        QTest::newRow("connected, nothing to hold")
            << int(TunnelState::Connected) << false << true << -1;
        // Lockdown turns a connected state into disconnected on reload, since no tunnel exists at
        // rest; a cut is kept without lockdown, while a connected policy with neither has nothing
        // to store.
        QTest::newRow("connected with lockdown: disconnected, blocked")
            << int(TunnelState::Connected) << true << false << int(TunnelState::Disconnected);
        QTest::newRow("a cut stays a cut")
            << int(TunnelState::Cut) << false << false << int(TunnelState::Cut);
        QTest::newRow("error with lockdown")
            << int(TunnelState::Error) << true << true << int(TunnelState::Disconnected);
    }
    void restingPartRoundTrips()
    {
        QFETCH(int, state);
        QFETCH(bool, lockdown);
        QFETCH(bool, allowLan);
        QFETCH(int, stored);
        os::FirewallPolicy policy;
        policy.state = TunnelState(state);
        policy.killSwitch = true;
        policy.lockdown = lockdown;
        policy.allowLan = allowLan;
        policy.tunnelDevice = QStringLiteral("korvtun0");
        policy.endpoints = {
            {QHostAddress(QStringLiteral("198.18.2.2")), 1194, os::VpnEndpoint::Udp}};
        // Endpoints and the tunnel device are set only to show they are dropped: at rest just the
        // state, lockdown and allowLan survive.
        helper::FirewallStore store(path());
        QString error;
        QVERIFY2(store.save(policy, error), qPrintable(error));
        const std::optional<os::FirewallPolicy> back = store.load(error);
        QVERIFY(error.isEmpty());
        QCOMPARE(back.has_value(), stored >= 0);
        if (!back)
            return;
        QCOMPARE(int(back->state), stored);
        QCOMPARE(back->lockdown, lockdown);
        QCOMPARE(back->allowLan, allowLan);
        QVERIFY(back->endpoints.isEmpty() && back->tunnelDevice.isEmpty());
        // Checked only when something was stored: the file must be unreadable to group and others.
        QCOMPARE(QFileInfo(path()).permissions() &
                     (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());
        // An open policy afterwards forgets it.
        QVERIFY(store.save(os::FirewallPolicy(), error));
        // Saving a default-constructed policy deletes the file rather than writing an open one.
        QVERIFY(!QFile::exists(path()));
    }

    void damagedStoreBlocks_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("not JSON") << QByteArray("lockdown=off");
        QTest::newRow("unknown state")
            << QByteArray("{\"state\":9,\"lockdown\":false,\"allowLan\":false}");
        QTest::newRow("lockdown not a boolean")
            << QByteArray("{\"state\":0,\"lockdown\":\"no\",\"allowLan\":false}");
        // Well-formed JSON with valid fields, padded by 5000 bytes, so only its size can make the
        // load refuse it.
        QTest::newRow("oversized")
            << QByteArray("{\"state\":0,\"lockdown\":false,\"allowLan\":false,\"x\":\"") +
                   QByteArray(5000, 'x') + QByteArray("\"}");
    }
    void damagedStoreBlocks()
    {
        QFETCH(QByteArray, text);
        // The state folder may not exist yet, because init only removes the file.
        QVERIFY(QDir().mkpath(QFileInfo(path()).path()));
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        QString error;
        const std::optional<os::FirewallPolicy> back = helper::FirewallStore(path()).load(error);
        // A damaged store both reports an error and still yields a policy: lockdown on and
        // everything blocked, never an empty result.
        QVERIFY(!error.isEmpty());
        QVERIFY(back && back->lockdown && back->blocksAll());
    }
};

QTEST_GUILESS_MAIN(TestFirewallStore)
#include "test_firewall_store.moc"
