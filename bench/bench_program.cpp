// The whole program's figures, in one run inside the network lab, on the stand-in service's
// realistic list (62 countries, 107 servers, every host moved onto the lab's VPN server):
//  (a) cold start of Korvane to its login page;
//  (b) cold start to the connected status page, resuming a saved sign-in (OpenVPN UDP): the first
//      start, which fetches the flags, and a later one, which finds them in the user's cache;
//  (c) the server-list page fill, from the click on the current server to the filled page;
//  (d) the longest stall of the GUI thread (a 10 ms timer's lateness) across sign-in, list fill,
//      connect and disconnect, with the program's objects in this process;
//  (e) resident memory of that connected program after 100 and after 1000 keeper checks (the
//      keeper's period shortened to 20 ms).
// Targets: (a) under 1 s; (b) the later start at most 1.5 s; (c) under 100 ms; (d) no stall over
// 100 ms; (e) under 80 MB and flat.
// Run as root: build/bench/bench_program [rounds]; KORVANE_BENCH_TRACE=1 prints, for each start of
// (b), every request the service saw with its moment after the start.

#include "application.h"
#include "bench_launch.h"
#include "main_window.h"
#include "resources/gui_resources.h"
#include "support/gui/whole_program.h"
#include "support/lab_rig.h"
#include "support/lab_service.h"
#include "support/log_sink.h"
#include "support/network_leftovers.h"
#include "support/program_run.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <cstdio>

using namespace korvane;
using namespace korvane::test;

namespace {

const int STEP_LIMIT_MS = 60000;
const int KEEPER_PERIOD_MS = 20;

double median(QVector<qint64> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

qint64 largest(const QVector<qint64>& values)
{
    return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
}

QString labValue(const char* key)
{
    return LabEnv::current().value(QString::fromLatin1(key));
}

/// A reply of the realistic list with every server on the lab's VPN server, as an override body.
QString onTheLabServer(QJsonObject reply)
{
    const QString host = labValue("KORVANE_LAB_VPN_ADDR");
    const QString api = labValue("KORVANE_API_URL");
    QJsonArray servers;
    for (const QJsonValue& value : reply.value(QStringLiteral("data")).toArray()) {
        QJsonObject server = value.toObject();
        QJsonObject config = server.value(QStringLiteral("config")).toObject();
        config[QStringLiteral("host")] = host;
        if (config.contains(QStringLiteral("ovpn")))
            config[QStringLiteral("ovpn")] = api + QStringLiteral("/ovpn/") +
                                             QString::fromLatin1(QUrl::toPercentEncoding(
                                                 server.value(QStringLiteral("name")).toString()));
        server[QStringLiteral("config")] = config;
        servers.append(server);
    }
    reply[QStringLiteral("data")] = servers;
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

/// The lab's stand-in answers with the realistic list (read from a realistic stand-in of this
/// run on loopback) and names this build as the latest version.
bool realisticListOnTheLab()
{
    StandInService realistic({QStringLiteral("--realistic")});
    QTemporaryDir folder;
    if (!realistic.start() || !folder.isValid()) {
        std::fprintf(stderr, "the realistic stand-in did not start: %s\n",
                     qPrintable(realistic.errorString()));
        return false;
    }
    QFile envFile(folder.filePath(QStringLiteral("realistic.env")));
    if (!envFile.open(QIODevice::WriteOnly))
        return false;
    envFile.write(QStringLiteral("KORVANE_API_URL=%1\nKORVANE_IP_URL=%2\nKORVANE_EXTRA_CA=%3\n"
                                 "KORVANE_LAB_EMAIL=%4\nKORVANE_LAB_PASSWORD=%5\n")
                      .arg(realistic.apiUrl(), realistic.ipUrl(), realistic.caPath(),
                           QString::fromLatin1(StandInService::DEMO_EMAIL),
                           QString::fromLatin1(StandInService::DEMO_PASSWORD))
                      .toUtf8());
    envFile.close();
    LabEnv realisticEnv;
    realisticEnv.load(envFile.fileName());
    StandInClient reader(realisticEnv);
    const QJsonObject all = reader.get(QStringLiteral("/hotspots?scope=country,config"));
    const QJsonObject recommended =
        reader.get(QStringLiteral("/hotspots/recommended?ip=127.0.0.1"));
    if (all.value(QStringLiteral("data")).toArray().size() < 100) {
        std::fprintf(stderr, "the realistic list could not be read\n");
        return false;
    }
    const QJsonArray overrides{
        QJsonObject{{QStringLiteral("path"), QStringLiteral("/hotspots")},
                    {QStringLiteral("body"), onTheLabServer(all)}},
        QJsonObject{{QStringLiteral("path"), QStringLiteral("/hotspots/recommended")},
                    {QStringLiteral("body"), onTheLabServer(recommended)}}};
    return latestVersionIsThisOne() &&
           StandInClient(LabEnv::current()).control({{QStringLiteral("override"), overrides}});
}

/// The environment of one run of the program: offscreen, its log, a marker folder of its own.
QProcessEnvironment programEnvironment(const LogSink& log, const QTemporaryDir& runtime)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KORVANE_LOG_SOCKET"), log.path());
    env.insert(QStringLiteral("TMPDIR"), runtime.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    return env;
}

/// SIGTERM and a clean end; false when the program did not end cleanly or left something.
bool terminate(QProcess& program)
{
    ::kill(pid_t(program.processId()), SIGTERM);
    const bool clean = program.waitForFinished(PROGRAM_END_LIMIT_MS) &&
                       program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
    QElapsedTimer settle;
    settle.start();
    while (!networkLeftovers().isEmpty() && settle.elapsed() < 3000)
        QTest::qWait(50);
    const QStringList left = networkLeftovers();
    if (!left.isEmpty())
        std::fprintf(stderr, "left behind: %s\n", qPrintable(left.join(QStringLiteral(", "))));
    return clean && left.isEmpty();
}

/// (a) From the program's start to its login page, ms; -1 on failure.
qint64 coldStartToLogin(TemporaryUserDirs& dirs)
{
    dirs.clear();
    LogSink log;
    QTemporaryDir runtime;
    QProcess program;
    program.setProcessEnvironment(programEnvironment(log, runtime));
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    program.start(programPath(), QStringList());
    const bool shown = log.waitFor(QStringLiteral("The login page is shown"), STEP_LIMIT_MS);
    const qint64 elapsed = timer.elapsed();
    return terminate(program) && shown ? elapsed : -1;
}

/// The lab stand-in's request log, one JSON object a line.
QList<QJsonObject> standInRequests()
{
    QFile log(labValue("KORVANE_LAB_STANDIN_DIR") + QStringLiteral("/requests.log"));
    QList<QJsonObject> requests;
    if (!log.open(QIODevice::ReadOnly))
        return requests;
    for (const QByteArray& line : log.readAll().split('\n'))
        if (!line.isEmpty())
            requests << QJsonDocument::fromJson(line).object();
    return requests;
}

/// What the service saw of one start: its requests, the connections that carried them (TLS
/// handshakes on the HTTPS side) and the public-IP lookups among them.
struct ServiceTraffic
{
    int requests = 0;
    int connections = 0;
    int lookups = 0;
    /// When the first and the last of those requests arrived, ms after the program's start.
    qint64 firstAtMs = -1;
    qint64 lastAtMs = -1;
    /// One line a request: arrival (ms after the start), connection, how many were being
    /// answered, path.
    QStringList timeline;
};

/// `startedAt`: the program's start on the monotonic clock the stand-in stamps its log with.
ServiceTraffic trafficAfter(int earlierRequests, qint64 startedAt)
{
    ServiceTraffic traffic;
    QSet<QString> connections;
    const QList<QJsonObject> requests = standInRequests().mid(earlierRequests);
    for (const QJsonObject& request : requests) {
        ++traffic.requests;
        const QString path = request.value(QStringLiteral("path")).toString();
        traffic.lookups += path == QLatin1String("/ip/json");
        const QString connection =
            request.value(QStringLiteral("listener")).toString() +
            QString::number(request.value(QStringLiteral("connection")).toInt());
        connections.insert(connection);
        const qint64 at = qint64(request.value(QStringLiteral("at")).toDouble() * 1000) - startedAt;
        if (traffic.firstAtMs < 0)
            traffic.firstAtMs = at;
        traffic.lastAtMs = at;
        traffic.timeline << QStringLiteral("%1 ms  %2  %3  %4")
                                .arg(at, 6)
                                .arg(connection, -8)
                                .arg(request.value(QStringLiteral("in_flight")).toInt())
                                .arg(path);
    }
    traffic.connections = connections.size();
    return traffic;
}

/// (b) From the program's start, with a saved sign-in and the automatic connection, to the
/// connected status page, ms; -1 on failure. The cache of the previous start stays or goes.
/// `traffic` gets what the service saw of the start until then.
qint64 coldStartToConnected(TemporaryUserDirs& dirs, TemporaryUserDirs::Cache cache,
                            ServiceTraffic& traffic)
{
    dirs.clear(cache);
    if (!saveSignIn(true, ProtocolType::OpenVpnUdp))
        return -1;
    const int earlierRequests = standInRequests().size();
    LogSink log;
    QTemporaryDir runtime;
    QProcess program;
    program.setProcessEnvironment(programEnvironment(log, runtime));
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    program.start(programPath(), QStringList());
    // The chain logs this once the tunnel is up and checked, as the status page turns.
    const bool connected = log.waitFor(QStringLiteral("Connected to"), STEP_LIMIT_MS);
    const qint64 elapsed = timer.elapsed();
    traffic = trafficAfter(earlierRequests, timer.msecsSinceReference());
    if (qEnvironmentVariableIsSet("KORVANE_BENCH_TRACE"))
        std::printf("  start (%s cache) to connected in %lld ms; the service saw:\n    %s\n",
                    cache == TemporaryUserDirs::Cache::Keep ? "with the" : "without a",
                    static_cast<long long>(elapsed),
                    qPrintable(traffic.timeline.join(QStringLiteral("\n    "))));
    const bool protectedNow = fetchPublicIp(LabEnv::current()).isProtected;
    return terminate(program) && connected && protectedNow ? elapsed : -1;
}

/// The GUI thread's longest stall: how late a 10 ms timer fires, at most, while it runs.
class StallMeter
{
public:
    StallMeter()
    {
        timer.setInterval(10);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout,
                         [this] { worst = qMax(worst, since.restart() - 10); });
    }
    void start()
    {
        worst = 0;
        since.start();
        timer.start();
    }
    /// The worst lateness since start(), ms.
    qint64 stop()
    {
        timer.stop();
        return qMax(worst, since.elapsed() - 10);
    }

private:
    QTimer timer;
    QElapsedTimer since;
    qint64 worst = 0;
};

/// Resident memory of this process, kB.
qint64 residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

/// Public-IP lookups the lab's stand-in answered so far: the keeper's checks, while connected.
int lookupsSoFar()
{
    QFile log(labValue("KORVANE_LAB_STANDIN_DIR") + QStringLiteral("/requests.log"));
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    return log.readAll().count("\"/ip/json\"");
}

bool waitFor(const std::function<bool()>& condition, int limitMs)
{
    return QTest::qWaitFor(condition, limitMs);
}

/// (c), (d), (e) with the program's objects in this process.
int inProcess(TemporaryUserDirs& dirs, int rounds)
{
    dirs.clear();
    ConnectionChain::Timing timing;
    timing.keeper.periodMs = KEEPER_PERIOD_MS;
    WholeProgram program(timing);
    program.vpn.settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    StallMeter meter;

    meter.start();
    if (!program.start() || program.page() != QLatin1String("LoginWidget"))
        return std::fprintf(stderr, "no login page\n"), 1;
    const qint64 startStall = meter.stop();

    meter.start();
    QTest::keyClicks(program.find<QLineEdit>("lineEditEmail"),
                     QString::fromLatin1(StandInService::DEMO_EMAIL));
    QTest::keyClicks(program.find<QLineEdit>("lineEditPassword"),
                     QString::fromLatin1(StandInService::DEMO_PASSWORD));
    QTest::keyClick(program.find<QLineEdit>("lineEditPassword"), Qt::Key_Return);
    if (!waitFor([&] { return program.page() == QLatin1String("StatusWidget"); }, STEP_LIMIT_MS))
        return std::fprintf(stderr, "the sign-in failed\n"), 1;
    const qint64 signInStall = meter.stop();

    QVector<qint64> fills;
    meter.start();
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer fill;
        fill.start();
        QTest::mouseClick(program.find<QPushButton>("pushButtonChangeServer"), Qt::LeftButton);
        if (program.page() != QLatin1String("ServerSelectionWidget"))
            return std::fprintf(stderr, "no server list\n"), 1;
        fills << fill.elapsed();
        QTest::mouseClick(program.find<QPushButton>("pushButtonBack"), Qt::LeftButton);
        if (!waitFor([&] { return program.page() == QLatin1String("StatusWidget"); },
                     STEP_LIMIT_MS))
            return std::fprintf(stderr, "no way back from the list\n"), 1;
    }
    const qint64 listStall = meter.stop();

    meter.start();
    QElapsedTimer connecting;
    connecting.start();
    QTest::mouseClick(program.find<QPushButton>("pushButtonConnect"), Qt::LeftButton);
    if (!waitFor(
            [&] { return program.window()->windowTitle().endsWith(QLatin1String("- Connected")); },
            STEP_LIMIT_MS))
        return std::fprintf(stderr, "no connection\n"), 1;
    const qint64 connectMs = connecting.elapsed();
    const qint64 connectStall = meter.stop();

    const int base = lookupsSoFar();
    qint64 rss100 = -1, rss1000 = -1;
    if (waitFor([&] { return lookupsSoFar() >= base + 100; }, 120000))
        rss100 = residentKb();
    if (waitFor([&] { return lookupsSoFar() >= base + 1000; }, 300000))
        rss1000 = residentKb();
    const bool stillConnected = program.vpn.connection().mode() == ConnectionChain::Connected;

    meter.start();
    QTest::mouseClick(program.find<QPushButton>("pushButtonDisconnect"), Qt::LeftButton);
    if (!waitFor(
            [&] {
                return program.window()->windowTitle().endsWith(QLatin1String("- Disconnected"));
            },
            STEP_LIMIT_MS))
        return std::fprintf(stderr, "no disconnect\n"), 1;
    const qint64 disconnectStall = meter.stop();
    program.forcedExit.run();
    waitFor([&] { return program.forcedExit.isFinished(); }, 15000);

    std::printf(
        "(c) server-list page fill (%d rounds): median %.0f ms, max %lld ms (target < 100 ms)\n",
        rounds, median(fills), static_cast<long long>(largest(fills)));
    std::printf(
        "(d) longest GUI-thread stall: sign-in %lld ms, list fill %lld ms, connect %lld ms "
        "(connected after %lld ms), disconnect %lld ms; start-up %lld ms (target: none over "
        "100 ms)\n",
        static_cast<long long>(signInStall), static_cast<long long>(listStall),
        static_cast<long long>(connectStall), static_cast<long long>(connectMs),
        static_cast<long long>(disconnectStall), static_cast<long long>(startStall));
    std::printf(
        "(e) resident memory while connected: %.1f MB after 100 keeper checks, %.1f MB after "
        "1000 (period %d ms)%s (target < 80 MB, flat)\n",
        rss100 / 1024.0, rss1000 / 1024.0, KEEPER_PERIOD_MS,
        stillConnected ? "" : ", but the tunnel had broken");
    return rss1000 > 0 && stillConnected ? 0 : 1;
}

int inner(int rounds)
{
    TemporaryUserDirs dirs;
    // Without a token the service lists nothing, so the first start meets the lab's own list;
    // the realistic list comes with the resumed sign-in.
    if (!dirs.isValid() || !latestVersionIsThisOne())
        return 1;
    QVector<qint64> toLogin, toConnected, toConnectedCached;
    ServiceTraffic firstTraffic, laterTraffic;
    for (int round = 0; round < rounds; ++round) {
        const qint64 login = coldStartToLogin(dirs);
        if (login < 0)
            return std::fprintf(stderr, "round %d failed\n", round + 1), 1;
        toLogin << login;
    }
    if (!realisticListOnTheLab())
        return 1;
    for (int round = 0; round < rounds; ++round) {
        const qint64 first =
            coldStartToConnected(dirs, TemporaryUserDirs::Cache::Remove, firstTraffic);
        const qint64 cached =
            coldStartToConnected(dirs, TemporaryUserDirs::Cache::Keep, laterTraffic);
        if (first < 0 || cached < 0)
            return std::fprintf(stderr, "round %d failed\n", round + 1), 1;
        toConnected << first;
        toConnectedCached << cached;
    }
    std::printf(
        "(a) cold start to the login page: median %.0f ms, max %lld ms (target < 1000 ms)\n",
        median(toLogin), static_cast<long long>(largest(toLogin)));
    std::printf("(b) cold start to the connected status page, resumed sign-in: first start "
                "(flags fetched) median %.0f ms, max %lld ms; later start (flags from the cache) "
                "median %.0f ms, max %lld ms (target <= 1500 ms)\n",
                median(toConnected), static_cast<long long>(largest(toConnected)),
                median(toConnectedCached), static_cast<long long>(largest(toConnectedCached)));
    std::printf("    until connected, the service saw (last round): first start %d requests over "
                "%d connections, %d of them public-IP lookups, the first %lld ms and the last "
                "%lld ms after the start; later start %d requests over %d connections, %d "
                "lookups, the first after %lld ms and the last after %lld ms\n",
                firstTraffic.requests, firstTraffic.connections, firstTraffic.lookups,
                static_cast<long long>(firstTraffic.firstAtMs),
                static_cast<long long>(firstTraffic.lastAtMs), laterTraffic.requests,
                laterTraffic.connections, laterTraffic.lookups,
                static_cast<long long>(laterTraffic.firstAtMs),
                static_cast<long long>(laterTraffic.lastAtMs));
    std::fflush(stdout);
    return inProcess(dirs, rounds);
}

} // namespace

int main(int argc, char** argv)
{
    korvane::initGuiResources();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return korvane::bench::runInLab<Application>(argc, argv, "bench_program", 60000, inner);
}
