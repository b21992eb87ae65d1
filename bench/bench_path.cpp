// Roam and resume benchmark, inside the network lab with its IKEv2 responder: for OpenVPN UDP,
// OpenVPN TCP and IKEv2 with the kill switch on, the time from a change to the tunnel protected
// again, through the connection chain with the product's keeper and the real watches:
//  - roam: the client's uplink moves to the other link (`lab roam`), timed from the new route in
//    place to Connected;
//  - resume: a stand-in logind announces a sleep, the VPN server drops the client's session
//    (`lab forget`), then the resume, timed from the resume to Connected.
// The median and the maximum over the rounds (default 5; targets: median at most 2 s, maximum at
// most 3 s). Run as root:
//   tests/support/run_in_network_lab.sh build/bench/bench_path [rounds]

#include "os/linux/logind_sleep_watch.h"
#include "os/linux/rtnetlink_uplink_watch.h"
#include "path_follower.h"
#include "support/lab_roam.h"
#include "support/netns_fixture.h"
#include "support/stand_in_logind.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace korvane;
using namespace korvane::test;

namespace {

const qint64 LIMIT_MS = 25000;

struct Protocol
{
    const char* name;
    ProtocolType type;
};

const Protocol PROTOCOLS[] = {
    {"OpenVPN UDP", ProtocolType::OpenVpnUdp},
    {"OpenVPN TCP", ProtocolType::OpenVpnTcp},
    {"IKEv2", ProtocolType::IKEv2},
};

ConnectionChain::Timing productKeeperTiming()
{
    ConnectionChain::Timing timing = shortLabTiming();
    timing.keeper = ConnectionChain::Timing().keeper;
    return timing;
}

void report(const char* protocol, const char* change, QVector<qint64> times, int failures)
{
    if (times.isEmpty()) {
        std::printf("%-12s %-7s no round came back (%d failed)\n", protocol, change, failures);
        return;
    }
    std::sort(times.begin(), times.end());
    const qint64 median = times.size() % 2
                              ? times[times.size() / 2]
                              : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    QStringList all;
    for (qint64 t : times)
        all << QString::number(t);
    std::printf("%-12s %-7s median %5lld ms  max %5lld ms  failed %d  (%s)\n", protocol, change,
                median, times.last(), failures, qPrintable(all.join(' ')));
    std::fflush(stdout);
}

/// `rounds` changes made by `change` under one live tunnel; the times to Connected again.
void measure(const Protocol& protocol, const char* changeName, int rounds, bool sleepWatch,
             StandInLogind& logind)
{
    LabRig rig(100);
    if (!rig.init(QFlags<ProtocolType>(protocol.type), true, productKeeperTiming())) {
        std::fprintf(stderr, "%s: the rig did not come up\n", protocol.name);
        return;
    }
    std::unique_ptr<os::SleepWatch> sleep;
    std::unique_ptr<os::UplinkWatch> uplink;
    if (sleepWatch)
        sleep = std::make_unique<os::LogindSleepWatch>(logind.bus());
    else
        uplink = std::make_unique<os::RtnetlinkUplinkWatch>();
    PathFollower follower(*rig.chain, std::move(sleep), std::move(uplink));
    QVector<qint64> times;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
        if (rig.chain->mode() != ConnectionChain::Connected &&
            !rig.chain->connect(rig.server).success) {
            ++failures;
            continue;
        }
        const auto change = [&] {
            if (!sleepWatch)
                return labCommand(rig.env, "roam");
            return logind.announce(true) && logind.waitForInhibitors(0) &&
                   labCommand(rig.env, "forget") && logind.announce(false);
        };
        const PathChangeOutcome outcome = followPathChange(rig, change, LIMIT_MS);
        if (outcome.reestablished)
            times << outcome.msToConnected;
        else
            ++failures;
    }
    rig.chain->disconnect();
    report(protocol.name, changeName, times, failures);
}

int usage()
{
    std::fprintf(stderr, "usage: bench_path [rounds 1-20]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariable("KORVANE_STAND_IN_LOGIND") == QLatin1String("1"))
        return StandInLogind::serve() ? 0 : 1;
    const QString unavailable = qEnvironmentVariable("KORVANE_IKEV2_LAB_UNAVAILABLE");
    if (!unavailable.isEmpty() || qEnvironmentVariableIsEmpty("KORVANE_LAB_ENV")) {
        std::fprintf(stderr, "cannot run outside the lab: %s\n",
                     unavailable.isEmpty() ? "run through tests/support/run_in_network_lab.sh"
                                           : qPrintable(unavailable));
        return 2;
    }
    assertNotHostNetns();
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    const int rounds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 5;
    if (rounds < 1 || rounds > 20)
        return usage();
    StandInLogind logind;
    if (!logind.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(logind.error()));
        return 1;
    }
    for (const Protocol& protocol : PROTOCOLS) {
        measure(protocol, "roam", rounds, false, logind);
        measure(protocol, "resume", rounds, true, logind);
    }
    return 0;
}
