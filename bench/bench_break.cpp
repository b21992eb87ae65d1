// Break benchmark and loss soak, inside the network lab with its IKEv2 responder, through the
// connection chain with the product's own periods and limits:
//  - break: for OpenVPN UDP, OpenVPN TCP and IKEv2, a live tunnel's packets are dropped at the
//    VPN server and the time until the chain reacts (the kill switch is on: it cuts) is taken,
//    over several rounds (target: at most 5 s);
//  - soak: a tunnel runs for the given minutes while the VPN server drops the given share of its
//    packets at random, and every break the chain reacts to is counted (target: none).
// Run as root:
//   tests/support/run_in_network_lab.sh build/bench/bench_break [rounds]
//   tests/support/run_in_network_lab.sh build/bench/bench_break --soak MINUTES [PERCENT]
//   [udp|tcp|ike]

#include "event_wait.h"
#include "support/lab_rig.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace korvane;
using namespace korvane::test;

namespace {

const int REACTION_WAIT_MS = 40000;
const int SETTLE_MS = 3000;
const int PHASE_STEP_MS = 400;

struct Protocol
{
    const char* name;
    ProtocolType type;
    const char* dropArgument;
};

const Protocol PROTOCOLS[] = {
    {"OpenVPN UDP", ProtocolType::OpenVpnUdp, "udp"},
    {"OpenVPN TCP", ProtocolType::OpenVpnTcp, "tcp"},
    {"IKEv2", ProtocolType::IKEv2, "ike"},
};

const Protocol* protocolByArgument(const QString& argument)
{
    for (const Protocol& protocol : PROTOCOLS) {
        if (argument == QLatin1String(protocol.dropArgument))
            return &protocol;
    }
    return nullptr;
}

void settle(int ms)
{
    EventWait().run(ms);
}

/// Connects; false (and a line on standard error) when it fails.
bool connectTunnel(LabRig& rig, const Protocol& protocol)
{
    const OperationResult result = rig.chain->connect(rig.server);
    if (!result.success || rig.chain->mode() != ConnectionChain::Connected) {
        std::fprintf(stderr, "%s: connect failed: %s\n", protocol.name, qPrintable(result.message));
        return false;
    }
    return true;
}

/// One break: milliseconds from the drop of the tunnel's packets to the cut (the break noticed
/// and reacted to) and to the chain leaving Connected (the tunnel taken down after the cut);
/// -1 when it did not happen within the wait.
struct BreakFigures
{
    qint64 cutMs = -1;
    qint64 downMs = -1;
    /// When the lab command had its drop rules in (it ended).
    qint64 dropInMs = -1;
};

BreakFigures breakRound(LabRig& rig, const Protocol& protocol, int round)
{
    BreakFigures figures;
    if (!connectTunnel(rig, protocol))
        return figures;
    // Each round breaks the tunnel at another point of the keeper's period.
    settle(SETTLE_MS + (round * PHASE_STEP_MS) % ConnectionKeeper::CHECK_PERIOD_MS);
    rig.modes.clear();
    QElapsedTimer timer;
    // The chain says so right after its cut, before it takes the tunnel down (which may block).
    const QMetaObject::Connection cutSeen =
        QObject::connect(rig.chain.get(), &ConnectionChain::networkCut, [&] {
            if (figures.cutMs < 0)
                figures.cutMs = timer.elapsed();
        });
    // The lab command runs beside the event loop, so the keeper goes on checking meanwhile; the
    // clock starts with the command, before its rules are in: the figures err on the long side.
    QProcess dropping;
    dropping.setProcessEnvironment(childEnvironment());
    QObject::connect(&dropping, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                     [&] { figures.dropInMs = timer.elapsed(); });
    dropping.start(LabFixture::labScript(),
                   {QStringLiteral("break"), rig.env.value(QStringLiteral("KORVANE_LAB_NAME")),
                    QStringLiteral("--drop"), QLatin1String(protocol.dropArgument)});
    timer.start();
    if (!dropping.waitForStarted(5000))
        return figures;
    while (rig.modes.isEmpty() && timer.elapsed() < REACTION_WAIT_MS)
        settle(20);
    if (!rig.modes.isEmpty())
        figures.downMs = timer.elapsed();
    while (dropping.state() != QProcess::NotRunning && timer.elapsed() < REACTION_WAIT_MS)
        settle(20);
    QObject::disconnect(cutSeen);
    labCommand(rig.env, QStringLiteral("restore"));
    return figures;
}

int benchBreaks(int rounds)
{
    bool allMet = true;
    for (const Protocol& protocol : PROTOCOLS) {
        LabRig rig;
        if (!rig.init(protocol.type, true)) {
            std::fprintf(stderr, "cannot sign in to the lab's service\n");
            return 1;
        }
        QVector<qint64> cuts;
        for (int i = 0; i < rounds; ++i) {
            const BreakFigures figures = breakRound(rig, protocol, i);
            if (figures.cutMs < 0 || figures.downMs < 0) {
                std::printf("%s round %d: break not noticed within %d ms\n", protocol.name, i + 1,
                            REACTION_WAIT_MS);
                return 1;
            }
            cuts << figures.cutMs;
            // The drop command ends just after its rules are in: the cut counted from there
            // errs on the short side by the command's exit, from its start on the long side by
            // its whole run.
            std::printf("%s round %d: break -> noticed and cut %lld ms from the drop command's "
                        "start, %lld ms from its end; tunnel down %lld ms\n",
                        protocol.name, i + 1, static_cast<long long>(figures.cutMs),
                        static_cast<long long>(figures.cutMs - figures.dropInMs),
                        static_cast<long long>(figures.downMs));
        }
        const qint64 worst = *std::max_element(cuts.begin(), cuts.end());
        allMet = allMet && worst <= 5000;
        std::printf("%s: worst break -> noticed and cut %lld ms (target: at most 5000 ms)\n",
                    protocol.name, static_cast<long long>(worst));
        rig.chain->disconnect();
        rig.killSwitcher.startInternet(10);
    }
    return allMet ? 0 : 1;
}

int soak(int minutes, int percent, const Protocol& protocol)
{
    LabRig rig;
    if (!rig.init(protocol.type, false)) {
        std::fprintf(stderr, "cannot sign in to the lab's service\n");
        return 1;
    }
    if (!connectTunnel(rig, protocol))
        return 1;
    if (!labCommand(rig.env, QStringLiteral("loss"), {QString::number(percent)}))
        return 1;
    // Every departure from Connected is a break the chain reacted to.
    int breaks = 0;
    ConnectionChain::Mode last = ConnectionChain::Connected;
    const QMetaObject::Connection counting =
        QObject::connect(rig.chain.get(), &ConnectionChain::modeChanged, [&] {
            if (last == ConnectionChain::Connected && rig.chain->mode() != last)
                ++breaks;
            last = rig.chain->mode();
        });
    for (int minute = 1; minute <= minutes; ++minute) {
        settle(60000);
        std::printf("%s, %d %% loss: minute %d, false breaks so far %d\n", protocol.name, percent,
                    minute, breaks);
        std::fflush(stdout);
    }
    // The closing disconnect is no break.
    QObject::disconnect(counting);
    labCommand(rig.env, QStringLiteral("loss"), {QStringLiteral("0")});
    rig.chain->disconnect();
    std::printf("%s, %d %% loss, %d minutes: %d false breaks (target: 0)\n", protocol.name, percent,
                minutes, breaks);
    return breaks == 0 ? 0 : 1;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_break [rounds 1..20]\n"
                         "       bench_break --soak MINUTES [PERCENT] [udp|tcp|ike]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString unavailable = qEnvironmentVariable("KORVANE_IKEV2_LAB_UNAVAILABLE");
    if (!unavailable.isEmpty() || qEnvironmentVariableIsEmpty("KORVANE_LAB_ENV")) {
        std::fprintf(stderr, "cannot run outside the lab: %s\n",
                     unavailable.isEmpty() ? "run through tests/support/run_in_network_lab.sh"
                                           : qPrintable(unavailable));
        return 2;
    }
    assertNotHostNetns();
    // The core's debug traces would drown the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());

    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--soak")) {
        const int minutes = args.value(2).toInt();
        const int percent = args.size() > 3 ? args.value(3).toInt() : 5;
        const Protocol* protocol =
            protocolByArgument(args.size() > 4 ? args.value(4) : QStringLiteral("udp"));
        if (minutes < 1 || minutes > 120 || percent < 0 || percent > 50 || !protocol)
            return usage();
        return soak(minutes, percent, *protocol);
    }
    const int rounds = args.size() > 1 ? args.value(1).toInt() : 3;
    if (rounds < 1 || rounds > 20)
        return usage();
    return benchBreaks(rounds);
}
