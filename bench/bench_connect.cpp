// Connect-time benchmark, in one run inside the network lab:
//  (a) a raw openvpn client (UDP) from its start to a protected public-IP answer;
// several rounds, medians printed. Run as root: build/bench/bench_connect [rounds]

#include "support/lab_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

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
bool waitProtected(PublicIpProbe& probe, const QElapsedTimer& since)
{
    while (since.elapsed() < PROTECTED_WAIT_MS) {
        if (probe.check(2000).isProtected)
            return true;
    }
    return false;
}

// (a) One round of the raw client: milliseconds from start to a protected answer, -1 on failure.
qint64 rawClientRound(const LabEnv& env)
{
    PublicIpProbe probe(env);
    if (probe.check().isProtected) // signs in before the clock starts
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

int inner(int rounds)
{
    assertNotHostNetns();
    const LabEnv env = LabEnv::current();
    QVector<qint64> raw;
    for (int i = 0; i < rounds; ++i) {
        const qint64 ms = rawClientRound(env);
        if (ms < 0)
            return 1;
        raw << ms;
        std::printf("round %d: raw openvpn %lld ms\n", i + 1, static_cast<long long>(ms));
    }
    std::printf("median raw openvpn start -> protected: %.0f ms\n", median(raw));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--inner"))
        return inner(args.value(2).toInt());

    const int rounds = args.size() > 1 ? args.value(1).toInt() : 5;
    if (rounds < 1 || rounds > 50) {
        std::fprintf(stderr, "usage: bench_connect [rounds 1..50]\n");
        return 2;
    }
    const QString reason = LabFixture::unavailableReason();
    if (!reason.isEmpty()) {
        std::fprintf(stderr, "cannot run: %s\n", qPrintable(reason));
        return 2;
    }
    LabFixture lab;
    if (!lab.up()) {
        std::fprintf(stderr, "%s\n", qPrintable(lab.lastError()));
        return 1;
    }
    const NetnsRun run =
        lab.exec(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--inner"), QString::number(rounds)}, rounds * 120000);
    std::fwrite(run.output.constData(), 1, size_t(run.output.size()), stdout);
    return run.ok() ? 0 : 1;
}
