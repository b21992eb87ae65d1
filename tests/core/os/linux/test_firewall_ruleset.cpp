// The firewall policy mapped to its nftables transaction, state by state: what each admits and
// what it drops, read from the rule text. The rules' effect on the wire is
// test_tunnel_facilities_netns's.

#include "os/linux/linux_firewall.h"

#include <QtTest>

using namespace korvane;
using os::TunnelState;

namespace {

// Substrings searched for in the generated text. The first two are the server and service
// endpoints from policy(), written as protocol . address . port. Then come the private range that
// allowLan admits and the accept for the configured tunnel device.
const char serverRule[] = "udp . 198.18.2.2 . 1194";
const char serviceRule[] = "tcp . 198.18.100.2 . 443";
const char lanRule[] = "192.168.0.0/16";
const char ourTunnel[] = "oifname \"korvtun0\" accept";

// One UDP server endpoint on 1194 and one TCP service endpoint on 443 give the fragments above
// something to match. Only the state and the three flags vary between callers.
os::FirewallPolicy policy(TunnelState state, bool killSwitch, bool lockdown, bool allowLan)
{
    os::FirewallPolicy p;
    p.state = state;
    p.killSwitch = killSwitch;
    p.lockdown = lockdown;
    p.allowLan = allowLan;
    p.tunnelDevice = QStringLiteral("korvtun0");
    p.endpoints = {{QHostAddress(QStringLiteral("198.18.2.2")), 1194, os::VpnEndpoint::Udp}};
    p.serviceEndpoints = {
        {QHostAddress(QStringLiteral("198.18.100.2")), 443, os::VpnEndpoint::Tcp}};
    return p;
}

} // namespace

class TestFirewallRuleset : public QObject
{
    Q_OBJECT

private slots:
    void eachStateAdmitsItsOwn_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("lockdown");
        QTest::addColumn<bool>("allowLan");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");
        // The indentation and newline make this match only a bare drop line, not the word inside
        // another rule.
        const QString dropAll = QStringLiteral("    drop\n");
        const QString dhcp = QStringLiteral("udp sport 68 udp dport 67 accept");
        const QString nd = QStringLiteral("nd-neighbor-solicit");
        const QString v6Drop = QStringLiteral("meta nfproto ipv6 drop");
        const QString inputDrop = QStringLiteral("hook input priority filter - 10; policy drop");

        // Rows whose present list is empty and whose absent list holds the table header stand for
        // states that install no rules at all.
        QTest::newRow("disconnected: no rules")
            << int(TunnelState::Disconnected) << true << false << true << QStringList{}
            << QStringList{"table inet korvane {"};
        QTest::newRow("error: no rules") << int(TunnelState::Error) << true << false << false
                                         << QStringList{} << QStringList{"table inet korvane {"};
        QTest::newRow("connecting without the kill switch: no rules")
            << int(TunnelState::Connecting) << false << false << false << QStringList{}
            << QStringList{"table inet korvane {"};
        // Each blocking row also expects the marker korvane state followed by the state's enum
        // value, for example 1 for Connecting and 4 for Cut.
        QTest::newRow("connecting: the server and the service only")
            << int(TunnelState::Connecting) << true << false << false
            << QStringList{serverRule, serviceRule, dhcp, nd, dropAll, inputDrop, "korvane state 1"}
            << QStringList{lanRule, v6Drop};
        QTest::newRow("re-establishing: the same")
            << int(TunnelState::Reestablishing) << true << false << false
            << QStringList{serverRule, serviceRule, dhcp, dropAll, "korvane state 3"}
            << QStringList{lanRule};
        QTest::newRow("connected with the kill switch: the tunnel and its server")
            << int(TunnelState::Connected) << true << false << false
            << QStringList{ourTunnel, serverRule, dhcp, dropAll, "korvane state 2"}
            << QStringList{serviceRule, lanRule};
        // Without the kill switch a connected tunnel only drops IPv6 outside it, apart from the
        // listed link-local and multicast ranges. No catch-all drop is installed.
        QTest::newRow("connected without: IPv6 beside the tunnel only")
            << int(TunnelState::Connected) << false << false << false
            << QStringList{ourTunnel, v6Drop, "ip6 daddr { fe80::/10, ff02::/16 } accept"}
            << QStringList{serverRule, serviceRule, dropAll, inputDrop};
        QTest::newRow("connected, local network")
            << int(TunnelState::Connected) << true << false << true
            << QStringList{lanRule,           "fc00::/7",
                           "224.0.0.251",     "udp dport 5353",
                           "239.255.255.250", "udp dport 1900",
                           "ff02::fb",        "ff02::c",
                           "oiftype ether",   "iiftype ether ip saddr"}
            << QStringList{};
        // Cut admits loopback, DHCP and neighbour solicitation only. Neither the server nor the
        // tunnel is reachable.
        QTest::newRow("cut: loopback, DHCP and neighbour discovery")
            << int(TunnelState::Cut) << true << false << false
            << QStringList{"oif \"lo\" accept", dhcp, nd, dropAll, inputDrop, "korvane state 4"}
            << QStringList{serverRule, serviceRule, ourTunnel, lanRule};
        QTest::newRow("cut, local network")
            << int(TunnelState::Cut) << true << false << true << QStringList{lanRule, dropAll}
            << QStringList{serverRule, ourTunnel};
        // Lockdown alone blocks a resting state and, unlike the connecting rows, admits no
        // established connections either.
        QTest::newRow("lockdown while disconnected")
            << int(TunnelState::Disconnected) << false << true << false
            << QStringList{dhcp, nd, dropAll, inputDrop, "korvane state 0"}
            << QStringList{serverRule, serviceRule, ourTunnel, lanRule, "ct state established"};
        QTest::newRow("lockdown after an error")
            << int(TunnelState::Error) << false << true << false
            << QStringList{dropAll, "korvane state 5"} << QStringList{serverRule};
        // Lockdown combined with the kill switch in Connecting still admits the server.
        QTest::newRow("lockdown does not open a connecting kill switch")
            << int(TunnelState::Connecting) << true << true << false
            << QStringList{serverRule, dropAll} << QStringList{lanRule};
    }
    void eachStateAdmitsItsOwn()
    {
        QFETCH(int, state);
        QFETCH(bool, killSwitch);
        QFETCH(bool, lockdown);
        QFETCH(bool, allowLan);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        const QString rules = QString::fromLatin1(
            os::LinuxFirewall::ruleset(policy(TunnelState(state), killSwitch, lockdown, allowLan)));
        // Always one transaction that replaces what is in force whole: the table's chains
        // flushed and filled, or the table gone.
        const bool open = rules.count(QLatin1String("\n")) == 2;
        QVERIFY(rules.startsWith(
            open ? QLatin1String("add table inet korvane\ndelete table inet korvane\n")
                 : QLatin1String("add table inet korvane\nflush table inet korvane\n")));
        for (const QString& text : present)
            QVERIFY2(rules.contains(text),
                     qPrintable(text + QLatin1String(" missing in:\n") + rules));
        for (const QString& text : absent)
            QVERIFY2(!rules.contains(text),
                     qPrintable(text + QLatin1String(" found in:\n") + rules));
    }

    // The tunnel's resolvers keep DNS off every other link, the local network's included.
    void tunnelResolversComeBeforeTheLocalNetwork()
    {
        os::FirewallPolicy p = policy(TunnelState::Connected, false, false, true);
        p.tunnelResolversOnly = true;
        const QByteArray rules = os::LinuxFirewall::ruleset(p);
        QVERIFY(rules.contains("udp dport 53 drop"));
        // The DNS drop must come before the LAN accept, so port 53 to the local network is still
        // dropped.
        QVERIFY(rules.indexOf("udp dport 53 drop") < rules.indexOf("192.168.0.0/16"));
    }

    // A device that is no device name never reaches the text: any tunnel device stands in.
    void aDeviceNameThatIsNoneFallsBackToAnyTunnel()
    {
        os::FirewallPolicy p = policy(TunnelState::Connected, true, false, false);
        // The name holds a quote and a second statement. Neither may reach the text; the accept
        // falls back to matching by interface type.
        p.tunnelDevice = QStringLiteral("tun0\" accept; flush ruleset #");
        const QByteArray rules = os::LinuxFirewall::ruleset(p);
        QVERIFY(!rules.contains("flush ruleset"));
        QVERIFY(rules.contains("oiftype 65534 accept"));
    }

    void openAndBlockingStates_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("lockdown");
        QTest::addColumn<bool>("open");
        QTest::addColumn<bool>("blocksAll");
        // Enumerates every state from Disconnected to Error with all four kill switch and lockdown
        // combinations, and derives the expectations. A resting state is open unless locked down.
        // Cut and Connected are never open. Any other state is open only without the kill switch.
        // blocksAll holds for Cut and for a locked-down resting state. For example, Connecting
        // with flags 1 has the kill switch on, so open is false.
        for (int s = int(TunnelState::Disconnected); s <= int(TunnelState::Error); ++s) {
            for (int flags = 0; flags < 4; ++flags) {
                const bool ks = flags & 1;
                const bool lock = flags & 2;
                const TunnelState state = TunnelState(s);
                const bool resting =
                    state == TunnelState::Disconnected || state == TunnelState::Error;
                const bool tunnelUp = state == TunnelState::Connected;
                const bool open =
                    resting ? !lock : (state == TunnelState::Cut || tunnelUp ? false : !ks);
                QTest::addRow("state %d, kill switch %d, lockdown %d", s, ks, lock)
                    << s << ks << lock << open << (state == TunnelState::Cut || (resting && lock));
            }
        }
    }
    void openAndBlockingStates()
    {
        QFETCH(int, state);
        QFETCH(bool, killSwitch);
        QFETCH(bool, lockdown);
        const os::FirewallPolicy p = policy(TunnelState(state), killSwitch, lockdown, false);
        QTEST(p.isOpen(), "open");
        QTEST(p.blocksAll(), "blocksAll");
        // Ties isOpen to the text: a table body is present exactly when the policy is not open.
        QCOMPARE(os::LinuxFirewall::ruleset(p).contains("table inet korvane {"), !p.isOpen());
    }
};

QTEST_GUILESS_MAIN(TestFirewallRuleset)
#include "test_firewall_ruleset.moc"
