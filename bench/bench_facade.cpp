// What the core facade costs, in one run inside the network lab:
//  (a) VpnManager::loginByEmail until the lists are ready, against the service calls it consists
//      of (login, account, public IP, server list, recommended list) made directly one after
//      another: as the lab's stand-in answers, then with every answer held SERVICE_TIME_MS as a
//      service across a real network takes (KORVANE_BENCH_TRACE=1 prints what the stand-in saw);
//  (b) VpnManager::connect until Connected, against ConnectionChain::connect on the same server;
//  (c) the idle CPU of a connected Korvane program over 30 s, as a percentage of one core, and of
//      the helper that holds its tunnel meanwhile.
// (a) and (b) run in this process as root, over the direct facilities the helper itself uses;
// (c) runs the program as a desktop user runs it: as the private bus's allowed user, with
// korvane-helper as root. Medians over several rounds, ratios facade / raw. Run as root, on a
// private system bus: tools/sysbus/sysbus run -- build/bench/bench_facade [rounds]

#include "server_api.h"
#include "support/helper_session.h"
#include "support/lab_fixture.h"
#include "support/process_facts.h"
#include "support/program_run.h"
#include "vpn_manager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include "bench_launch.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace korvane::test;

namespace {

const int IDLE_MEASURE_MS = 30000;
/// The answer time of a service across a real network, which the lab's loopback-fast stand-in
/// does not have: every sign-in request is held this long in the second set of rounds.
const int SERVICE_TIME_MS = 40;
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

/// Holds every reply of the sign-in's paths for `ms` (none: 0).
bool serviceTime(int ms)
{
    const QStringList paths{"/login", "/user", "/ip/json", "/hotspots", "/hotspots/recommended"};
    StandInClient service(LabEnv::current());
    if (ms == 0)
        return service.control(
            {{QStringLiteral("clear_override"), QJsonArray::fromStringList(paths)}});
    QJsonArray overrides;
    for (const QString& path : paths)
        overrides.append(
            QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("delay_ms"), ms}});
    return service.control({{QStringLiteral("override"), overrides}});
}

/// Sign-in rounds: the raw calls one after another against the facade, each with empty caches
/// as at a start; false when one failed.
bool signInRounds(int rounds, korvane::ServerApi& rawApi, korvane::VpnManager& facade,
                  QVector<qint64>& raws, QVector<qint64>& facades)
{
    for (int i = 0; i < rounds; ++i) {
        korvane::ServerApi::resetSharedCaches();
        const qint64 raw = timed([&] { return rawSignIn(rawApi); });
        korvane::ServerApi::resetSharedCaches();
        const qint64 viaFacade = timed([&] {
            return facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD)
                .success;
        });
        if (raw < 0 || viaFacade < 0)
            return false;
        raws << raw;
        facades << viaFacade;
        std::printf("round %d: sign-in raw %lld ms, facade %lld ms\n", i + 1, (long long)raw,
                    (long long)viaFacade);
    }
    return true;
}

/// Every request the stand-in saw so far: listener, connection, requests in flight, path.
void printServiceLog()
{
    QFile log(LabEnv::current().value(QStringLiteral("KORVANE_LAB_STANDIN_DIR")) +
              QStringLiteral("/requests.log"));
    if (!log.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonObject request = QJsonDocument::fromJson(line).object();
        if (request.isEmpty())
            continue;
        std::printf("  %s%d  %d  %s\n",
                    qPrintable(request.value(QStringLiteral("listener")).toString()),
                    request.value(QStringLiteral("connection")).toInt(),
                    request.value(QStringLiteral("in_flight")).toInt(),
                    qPrintable(request.value(QStringLiteral("path")).toString()));
    }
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

/// The share of one core that `cpuMs` of processor time took over `seconds`.
double percentOfACore(qint64 cpuMs, double seconds)
{
    return 100.0 * double(cpuMs) / 1000.0 / seconds;
}

struct IdleCpu
{
    double program = -1;
    double helper = -1;
};

// (c): a connected program of the allowed user, idle, over IDLE_MEASURE_MS, and its helper.
IdleCpu idleCpu(HelperSession& session)
{
    const QString user = HelperSession::allowedUid();
    if (!session.startHelper() || !session.saveSignIn(true, ProtocolType::OpenVpnUdp) ||
        !session.prepareUser(user))
        return {};
    ProgramRun program;
    if (!session.startAs(program, user) ||
        !program.log.waitFor(QStringLiteral("Connected to"), CONNECTED_WAIT_MS))
        return {};
    const qint64 pid = program.process.processId();
    const qint64 helper = session.helperPid();
    const qint64 before = cpuMsOf(pid);
    const qint64 helperBefore = cpuMsOf(helper);
    QElapsedTimer elapsed;
    elapsed.start();
    ::usleep(useconds_t(IDLE_MEASURE_MS) * 1000);
    const qint64 after = cpuMsOf(pid);
    const qint64 helperAfter = cpuMsOf(helper);
    const double seconds = elapsed.elapsed() / 1000.0;
    if (before < 0 || after < 0 || helperBefore < 0 || helperAfter < 0 || !program.terminate())
        return {};
    return {percentOfACore(after - before, seconds),
            percentOfACore(helperAfter - helperBefore, seconds)};
}

int inner(int rounds)
{
    assertNotHostNetns();
    const QString noBus = HelperSession::unavailableReason();
    if (!noBus.isEmpty() || HelperSession::allowedUid().isEmpty()) {
        std::fprintf(stderr, "cannot run: %s (run it under tools/sysbus/sysbus run)\n",
                     noBus.isEmpty() ? "no private system bus" : qPrintable(noBus));
        return 2;
    }
    // The figures, not the core's debug lines.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false"));
    // Before the first use of the settings: the sign-in folders are this process's.
    HelperSession session;

    QVector<qint64> rawSignIns, facadeSignIns, rawSlowSignIns, facadeSlowSignIns, chainConnects,
        facadeConnects;
    korvane::ServerApi rawApi;
    korvane::ServerApi api;
    korvane::VpnManager facade(api);
    facade.settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    const bool signedIn = signInRounds(rounds, rawApi, facade, rawSignIns, facadeSignIns) &&
                          serviceTime(SERVICE_TIME_MS) &&
                          signInRounds(rounds, rawApi, facade, rawSlowSignIns, facadeSlowSignIns) &&
                          serviceTime(0);
    if (qEnvironmentVariableIsSet("KORVANE_BENCH_TRACE"))
        printServiceLog();
    if (!signedIn) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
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

    const IdleCpu idle = idleCpu(session);
    std::printf("median sign-in to lists ready: raw %.0f ms, facade %.0f ms, ratio %.2f\n",
                median(rawSignIns), median(facadeSignIns),
                median(facadeSignIns) / std::max(1.0, median(rawSignIns)));
    std::printf("median sign-in to lists ready, the service answering in %d ms: raw %.0f ms, "
                "facade %.0f ms, ratio %.2f\n",
                SERVICE_TIME_MS, median(rawSlowSignIns), median(facadeSlowSignIns),
                median(facadeSlowSignIns) / std::max(1.0, median(rawSlowSignIns)));
    std::printf("median connect to Connected: chain %.0f ms, facade %.0f ms, ratio %.2f\n",
                median(chainConnects), median(facadeConnects),
                median(facadeConnects) / std::max(1.0, median(chainConnects)));
    if (idle.program < 0) {
        std::fprintf(stderr, "idle measurement failed\n");
        return 1;
    }
    std::printf("idle CPU of a connected program over %d s: %.2f %% of one core (its helper: "
                "%.2f %%)\n",
                IDLE_MEASURE_MS / 1000, idle.program, idle.helper);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return korvane::bench::runInLab(argc, argv, "bench_facade", 240000, inner);
}
