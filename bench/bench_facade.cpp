// What the core facade costs, in one run inside the network lab:
//  (a) VpnManager::loginByEmail until the lists are ready, against the service calls it consists
//      of (login, account, public IP, server list, recommended list) made directly;
//  (b) VpnManager::connect until Connected, against ConnectionChain::connect on the same server;
//  (c) the idle CPU of a connected Korvane program over 30 s, as a percentage of one core.
// Medians over several rounds, ratios facade / raw. Run as root: build/bench/bench_facade [rounds]

#include "server_api.h"
#include "support/lab_fixture.h"
#include "support/program_run.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include "bench_launch.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace korvane::test;

namespace {

const int IDLE_MEASURE_MS = 30000;
const int CONNECTED_WAIT_MS = 90000;

double median(QVector<qint64> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Milliseconds of one timed step, -1 when it failed.
qint64 timed(const std::function<bool()>& step)
{
    QElapsedTimer timer;
    timer.start();
    return step() ? timer.elapsed() : -1;
}

bool rawSignIn(korvane::ServerApi& api)
{
    if (api.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD).code != 0)
        return false;
    api.receiveAccountInfo();
    const IpGettingResult ip = api.receiveIp();
    if (api.receiveServerList().code != 0)
        return false;
    api.receiveRecommendedServerList(ip.ip);
    return true;
}

// One round of (b): the facade's connect, then the chain's own, each followed by a disconnect.
bool connectRound(korvane::VpnManager& facade, qint64& viaFacade, qint64& viaChain)
{
    viaFacade = timed([&] { return facade.connect().success; });
    if (viaFacade < 0 || !facade.disconnect().success)
        return false;
    const VpnServerInformation server = facade.vpnServers().currServer();
    viaChain = timed([&] { return facade.connection().connect(server).success; });
    return viaChain >= 0 && facade.disconnect().success;
}

// Processor time of a process in clock ticks (user + system), -1 when unreadable.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

// (c): a connected program, idle, over IDLE_MEASURE_MS; -1 on failure.
double idleCpuPercent()
{
    if (!korvane::test::saveSignIn(true, ProtocolType::OpenVpnUdp))
        return -1;
    ProgramRun program;
    if (!program.start() || !program.log.waitFor(QStringLiteral("Connected to"), CONNECTED_WAIT_MS))
        return -1;
    const qint64 pid = program.process.processId();
    const qint64 before = cpuTicks(pid);
    QElapsedTimer elapsed;
    elapsed.start();
    ::usleep(useconds_t(IDLE_MEASURE_MS) * 1000);
    const qint64 after = cpuTicks(pid);
    const double seconds = elapsed.elapsed() / 1000.0;
    if (before < 0 || after < 0 || !program.terminate())
        return -1;
    return 100.0 * double(after - before) / double(::sysconf(_SC_CLK_TCK)) / seconds;
}

int inner(int rounds)
{
    assertNotHostNetns();
    // The figures, not the core's debug lines.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    QTemporaryDir ipcFolder;
    qputenv("TMPDIR", QFile::encodeName(ipcFolder.path()));
    TemporaryUserDirs dirs;

    QVector<qint64> rawSignIns, facadeSignIns, chainConnects, facadeConnects;
    korvane::ServerApi rawApi;
    korvane::ServerApi api;
    korvane::VpnManager facade(api);
    facade.settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    for (int i = 0; i < rounds; ++i) {
        // Every round starts with empty caches, as a start of the program does.
        korvane::ServerApi::resetSharedCaches();
        const qint64 raw = timed([&] { return rawSignIn(rawApi); });
        korvane::ServerApi::resetSharedCaches();
        const qint64 viaFacade = timed([&] {
            return facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD)
                .success;
        });
        if (raw < 0 || viaFacade < 0) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        rawSignIns << raw;
        facadeSignIns << viaFacade;
        std::printf("round %d: sign-in raw %lld ms, facade %lld ms\n", i + 1, (long long)raw,
                    (long long)viaFacade);
    }

    for (int i = 0; i < rounds; ++i) {
        qint64 viaFacade = -1, viaChain = -1;
        if (!connectRound(facade, viaFacade, viaChain)) {
            std::fprintf(stderr, "connect failed\n");
            return 1;
        }
        facadeConnects << viaFacade;
        chainConnects << viaChain;
        std::printf("round %d: connect chain %lld ms, facade %lld ms\n", i + 1, (long long)viaChain,
                    (long long)viaFacade);
    }

    const double idle = idleCpuPercent();
    std::printf("median sign-in to lists ready: raw %.0f ms, facade %.0f ms, ratio %.2f\n",
                median(rawSignIns), median(facadeSignIns),
                median(facadeSignIns) / std::max(1.0, median(rawSignIns)));
    std::printf("median connect to Connected: chain %.0f ms, facade %.0f ms, ratio %.2f\n",
                median(chainConnects), median(facadeConnects),
                median(facadeConnects) / std::max(1.0, median(chainConnects)));
    if (idle < 0) {
        std::fprintf(stderr, "idle measurement failed\n");
        return 1;
    }
    std::printf("idle CPU of a connected program over %d s: %.2f %% of one core\n",
                IDLE_MEASURE_MS / 1000, idle);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return korvane::bench::runInLab(argc, argv, "bench_facade", 240000, inner);
}
