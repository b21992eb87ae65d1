// The cost of a firewall policy change: the time from the call to the rules in force (the
// transaction committed), for the policies of a connect's states in turn, with the kill switch
// on and a server list's worth of endpoints. The median and the maximum of each over the rounds
// (default 50; target: at most 20 ms). Runs as root in a network namespace of its own, which it
// makes first: the machine's own rules are never touched.
//   build/bench/bench_firewall [rounds]

#include "os/linux/linux_firewall.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <sched.h>

using namespace korvane;
using os::TunnelState;

namespace {

/// A list of 100 servers on three protocols' ports, as a re-establishment after a cut admits.
QVector<os::VpnEndpoint> listEndpoints()
{
    QVector<os::VpnEndpoint> endpoints;
    for (int i = 1; i <= 100; ++i) {
        const QHostAddress address(QStringLiteral("198.18.%1.%2").arg(i / 250).arg(i % 250 + 1));
        endpoints << os::VpnEndpoint{address, 1194, os::VpnEndpoint::Udp}
                  << os::VpnEndpoint{address, 1194, os::VpnEndpoint::Tcp}
                  << os::VpnEndpoint{address, 500, os::VpnEndpoint::Udp};
    }
    return endpoints;
}

struct Step
{
    const char* name;
    os::FirewallPolicy policy;
};

QVector<Step> steps()
{
    os::FirewallPolicy base;
    base.killSwitch = true;
    base.allowLan = true;
    base.endpoints = {{QHostAddress(QStringLiteral("198.18.2.2")), 1194, os::VpnEndpoint::Udp}};
    base.serviceEndpoints = {
        {QHostAddress(QStringLiteral("198.18.100.2")), 443, os::VpnEndpoint::Tcp}};
    os::FirewallPolicy connecting = base;
    connecting.state = TunnelState::Connecting;
    os::FirewallPolicy connected = base;
    connected.state = TunnelState::Connected;
    connected.tunnelDevice = QStringLiteral("korvtun0");
    connected.tunnelResolversOnly = true;
    os::FirewallPolicy cut = base;
    cut.state = TunnelState::Cut;
    os::FirewallPolicy reestablishing = base;
    reestablishing.state = TunnelState::Reestablishing;
    reestablishing.serviceEndpoints = listEndpoints();
    os::FirewallPolicy lockdown;
    lockdown.lockdown = true;
    return {{"connecting", connecting},
            {"connected", connected},
            {"cut", cut},
            {"re-establishing (300 endpoints)", reestablishing},
            {"lockdown", lockdown},
            {"reset", os::FirewallPolicy()}};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("bench_firewall: a network namespace of its own (run as root)");
        return 1;
    }
    const QVector<Step> cycle = steps();
    QVector<QVector<double>> times(cycle.size());
    os::LinuxFirewall firewall;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < cycle.size(); ++i) {
            QElapsedTimer timer;
            timer.start();
            const os::FirewallResult r = firewall.apply(cycle.at(i).policy);
            times[i] << timer.nsecsElapsed() / 1e6;
            if (r.result.outcome == os::SwitchResult::Failed ||
                r.result.outcome == os::SwitchResult::Unavailable) {
                std::fprintf(stderr, "bench_firewall: %s failed: %s\n", cycle.at(i).name,
                             qPrintable(r.result.detail));
                return 1;
            }
        }
    }
    std::printf("%-34s %10s %10s  (%d rounds; target: at most 20 ms)\n", "policy", "median", "max",
                rounds);
    for (int i = 0; i < cycle.size(); ++i) {
        QVector<double> t = times.at(i);
        std::sort(t.begin(), t.end());
        std::printf("%-34s %7.2f ms %7.2f ms\n", cycle.at(i).name, t.at(t.size() / 2), t.last());
    }
    return 0;
}
