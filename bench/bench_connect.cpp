// Connect-time benchmark, in one run inside the network lab, over OpenVPN UDP:
//  (a) a raw openvpn client from its start to a protected public-IP answer;
//  (b) ConnectionChain::connect from the call to Connected (the product's own limits);
// several rounds each, the medians and their ratio (target: at most 1.5) printed; then
//  (c) the time from a tunnel break (the lab's servers stopped) to the keeper's breakDetected.
// Run as root: build/bench/bench_connect [rounds]

#include "support/lab_rig.h"

#include <QLoggingCategory>
#include <QSignalSpy>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include "bench_launch.h"

#include <algorithm>
#include <cstdio>

using namespace korvane;
using namespace korvane::test;

namespace {

const int PROTECTED_WAIT_MS = 20000;

double median(QVector<qint64> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Polls the public-IP service until it answers protected; false when the time runs out.
bool waitProtected(StandInClient& probe, const QElapsedTimer& since)
{
    while (since.elapsed() < PROTECTED_WAIT_MS) {
        if (probe.publicIp(2000).isProtected)
            return true;
    }
    return false;
}

// (a) One round of the raw client: milliseconds from start to a protected answer, -1 on failure.
qint64 rawClientRound(const LabEnv& env)
{
    StandInClient probe(env);
    if (probe.publicIp().isProtected) // signs in before the clock starts
        return -1;
    RawOpenVpnClient client;
    if (!client.prepare(env, QStringLiteral("udp")))
        return -1;
    QElapsedTimer timer;
    timer.start();
    const bool up = client.start() && client.waitConnected();
    const qint64 tunnelMs = timer.elapsed();
    if (!up || !waitProtected(probe, timer)) {
        std::fprintf(stderr, "raw client failed:\n%s\n", client.output().constData());
        return -1;
    }
    const qint64 elapsed = timer.elapsed();
    std::printf("  raw openvpn: tunnel up after %lld ms, protected after %lld ms\n",
                static_cast<long long>(tunnelMs), static_cast<long long>(elapsed));
    client.stop();
    return elapsed;
}

// (b) One round of the chain: milliseconds from connect() to Connected, -1 on failure.
qint64 chainRound(LabRig& rig)
{
    QElapsedTimer timer;
    timer.start();
    const OperationResult result = rig.chain->connect(rig.server);
    const qint64 elapsed = timer.elapsed();
    if (!result.success || rig.chain->mode() != ConnectionChain::Connected) {
        std::fprintf(stderr, "chain connect failed: %s\n", qPrintable(result.message));
        return -1;
    }
    rig.chain->disconnect();
    return elapsed;
}

// (c) Milliseconds from the servers' stop to the keeper's breakDetected (the product's period
// and check bound), over a raw client's tunnel so that nothing else reacts meanwhile;
// -1 when no break was reported.
qint64 breakDetection(LabRig& rig)
{
    RawOpenVpnClient client;
    if (!client.start(rig.env, QStringLiteral("udp")) || !client.waitConnected())
        return -1;
    ConnectionKeeper keeper(rig.api);
    QSignalSpy detected(&keeper, &ConnectionKeeper::breakDetected);
    keeper.start();
    if (!labCommand(rig.env, QStringLiteral("break")))
        return -1;
    QElapsedTimer timer;
    timer.start();
    const bool seen =
        detected.wait(ServerApi::DEFAULT_TIMEOUT + 2 * ConnectionKeeper::CHECK_PERIOD_MS + 5000);
    const qint64 elapsed = timer.elapsed();
    keeper.stop();
    labCommand(rig.env, QStringLiteral("restore"));
    return seen ? elapsed : -1;
}

int inner(int rounds)
{
    assertNotHostNetns();
    // The core's debug traces would drown the figures.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    qRegisterMetaType<ConnectionKeeper::BreakReason>();
    const LabEnv env = LabEnv::current();
    LabRig rig;
    if (!rig.init(ProtocolType::OpenVpnUdp, false)) {
        std::fprintf(stderr, "cannot sign in to the lab's service\n");
        return 1;
    }
    QVector<qint64> raw;
    QVector<qint64> chained;
    for (int i = 0; i < rounds; ++i) {
        const qint64 rawMs = rawClientRound(env);
        const qint64 chainMs = rawMs < 0 ? -1 : chainRound(rig);
        if (chainMs < 0)
            return 1;
        raw << rawMs;
        chained << chainMs;
        std::printf("round %d: raw openvpn %lld ms, ConnectionChain::connect %lld ms\n", i + 1,
                    static_cast<long long>(rawMs), static_cast<long long>(chainMs));
    }
    const double rawMedian = median(raw);
    const double chainMedian = median(chained);
    std::printf("median raw openvpn start -> protected: %.0f ms\n", rawMedian);
    std::printf("median ConnectionChain::connect -> Connected: %.0f ms\n", chainMedian);
    std::printf("ratio chain / raw: %.2f (target: at most 1.5)\n", chainMedian / rawMedian);

    const qint64 breakMs = breakDetection(rig);
    if (breakMs < 0) {
        std::printf("break -> breakDetected: not detected\n");
        return 1;
    }
    std::printf("break -> breakDetected: %lld ms (keeper period %d ms, check bound %d ms)\n",
                static_cast<long long>(breakMs), ConnectionKeeper::CHECK_PERIOD_MS,
                ConnectionKeeper::CHECK_BOUND_MS);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return korvane::bench::runInLab(argc, argv, "bench_connect", 120000, inner);
}
