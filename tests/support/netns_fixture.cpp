/*
 * Runs tests in Linux network namespaces through netns.sh. It reads namespace identities from
 * /proc, tells whether this process is still in the starting namespace and refuses network changes
 * there, and runs child processes with bounded waits. NetnsFixture creates, links, runs inside and
 * deletes namespaces that carry this process's pid as owner. Every child gets KORVANE_HOST_NETNS,
 * so nested runs compare against the same starting namespace.
 */
#include "netns_fixture.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace korvane::test {

namespace {

// readlink adds no NUL and returns the byte count; a failure (-1) or empty link gives an empty
// string, and text over 63 bytes is cut.
QString readNetnsLink(const char* path)
{
    char buffer[64] = {};
    const ssize_t length = ::readlink(path, buffer, sizeof(buffer) - 1);
    return length > 0 ? QString::fromLatin1(buffer, int(length)) : QString();
}

// Recorded when the test executable is loaded, before any test could move it.
const QString startNetns = readNetnsLink("/proc/self/ns/net");

QString ownerPid()
{
    return QString::number(::getpid());
}

} // namespace

QProcessEnvironment childEnvironment(const QProcessEnvironment& extra)
{
    // Keys in extra override the system environment, KORVANE_HOST_NETNS included.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVANE_HOST_NETNS"), hostNetns());
    for (const QString& key : extra.keys())
        env.insert(key, extra.value(key));
    return env;
}

NetnsRun runProcess(QProcess& process, const QString& program, const QStringList& arguments,
                    int timeoutMs)
{
    NetnsRun result;
    process.start(program, arguments);
    // The start and the finish each get the full timeoutMs. If the start fails, finished stays
    // false and exitCode stays -1.
    result.started = process.waitForStarted(timeoutMs);
    if (!result.started) {
        result.errors = process.errorString().toLocal8Bit();
        return result;
    }
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // A killed or crashed process gives -1, so ok() is false.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

QString findTool(const QString& name)
{
    // Falls back to /usr/sbin and /sbin for a PATH that lacks them.
    const QString onPath = QStandardPaths::findExecutable(name);
    return onPath.isEmpty() ? QStandardPaths::findExecutable(
                                  name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                            : onPath;
}

QString currentNetns()
{
    return readNetnsLink("/proc/self/ns/net");
}

QString netnsOfProcess(const QString& pid)
{
    return readNetnsLink(QStringLiteral("/proc/%1/ns/net").arg(pid).toLocal8Bit().constData());
}

QString hostNetns()
{
    const QString fromRunner = qEnvironmentVariable("KORVANE_HOST_NETNS");
    return fromRunner.isEmpty() ? startNetns : fromRunner;
}

bool inHostNetns()
{
    const QString host = hostNetns();
    const QString current = currentNetns();
    // An unreadable namespace counts as the starting one, so assertNotHostNetns refuses when it
    // cannot tell.
    return host.isEmpty() || current.isEmpty() || host == current;
}

void assertNotHostNetns()
{
    if (inHostNetns())
        qFatal("refusing to change the network: this process runs in the starting network "
               "namespace (%s)",
               qPrintable(currentNetns()));
}

QString netnsUnavailableReason(bool needTun)
{
    // The checks run in order and the first failure is the reason given; root comes first.
    if (::geteuid() != 0)
        return QStringLiteral("network namespaces need root");
    if (findTool(QStringLiteral("ip")).isEmpty())
        return QStringLiteral("the ip command (iproute2) is missing");
    if (!QFileInfo(netnsScript()).isExecutable())
        return QStringLiteral("%1 is missing").arg(netnsScript());
    if (hostNetns().isEmpty())
        return QStringLiteral("the starting network namespace cannot be read");
    if (needTun && !QFileInfo::exists(QStringLiteral("/dev/net/tun")))
        return QStringLiteral("/dev/net/tun is missing");
    return {};
}

bool e2eRequired()
{
    return qEnvironmentVariable("KORVANE_REQUIRE_E2E") == QLatin1String("1");
}

QString selfNetns()
{
    return qEnvironmentVariable("KORVANE_IN_NETNS");
}

QString netnsScript()
{
    // KORVANE_SOURCE_DIR is a string macro joined at compile time.
    return QStringLiteral(KORVANE_SOURCE_DIR "/tools/netns/netns.sh");
}

NetnsFixture::~NetnsFixture()
{
    removeAll();
}

NetnsRun NetnsFixture::script(const QStringList& arguments, int timeoutMs) const
{
    QProcess process;
    process.setProcessEnvironment(childEnvironment());
    return runProcess(process, netnsScript(), arguments, timeoutMs);
}

bool NetnsFixture::create(int count, const QString& tag)
{
    for (int i = 0; i < count; ++i) {
        // Each call makes one namespace and must print a single "kv-" name. The loop stops at the
        // first failure; names made before it stay listed, so removeAll still deletes them.
        const NetnsRun result =
            script({QStringLiteral("create"), QStringLiteral("--owner"), ownerPid(), tag});
        const QString name = QString::fromLocal8Bit(result.output).trimmed();
        if (!result.ok() || !name.startsWith(QLatin1String("kv-")) || name.contains('\n')) {
            error = QStringLiteral("creating a namespace failed: ") +
                    QString::fromLocal8Bit(result.errors);
            return false;
        }
        names << name;
    }
    return true;
}

bool NetnsFixture::link(int a, int b, const QString& addressA, const QString& addressB)
{
    const NetnsRun result = script({QStringLiteral("veth"), QStringLiteral("--owner"), ownerPid(),
                                    name(a), name(b), addressA, addressB});
    if (!result.ok())
        error = QStringLiteral("linking failed: ") + QString::fromLocal8Bit(result.errors);
    return result.ok();
}

QStringList NetnsFixture::execArguments(int index, const QString& program,
                                        const QStringList& arguments) const
{
    // An index out of range gives an empty name, through QList::value.
    return QStringList{QStringLiteral("exec"), QStringLiteral("--owner"), ownerPid(), name(index),
                       program} +
           arguments;
}

void NetnsFixture::start(QProcess& process, int index, const QString& program,
                         const QStringList& arguments, const QProcessEnvironment& extraEnv) const
{
    process.setProcessEnvironment(childEnvironment(extraEnv));
    // Does not wait; the caller must wait for or kill the process.
    process.start(netnsScript(), execArguments(index, program, arguments));
}

NetnsRun NetnsFixture::run(int index, const QString& program, const QStringList& arguments,
                           int timeoutMs, const QProcessEnvironment& extraEnv) const
{
    QProcess process;
    // Both channels go to output, so errors stays empty.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(childEnvironment(extraEnv));
    return runProcess(process, netnsScript(), execArguments(index, program, arguments), timeoutMs);
}

NetnsRun NetnsFixture::runSelf(int index, const QString& testFunction, int timeoutMs,
                               const QProcessEnvironment& extraEnv) const
{
    QProcessEnvironment env = extraEnv;
    env.insert(QStringLiteral("KORVANE_IN_NETNS"), name(index));
    // The executable gets the test function's name as its only argument; KORVANE_IN_NETNS lets
    // selfNetns() see the inner run.
    return run(index, QCoreApplication::applicationFilePath(), {testFunction}, timeoutMs, env);
}

void NetnsFixture::removeAll()
{
    if (names.isEmpty())
        return;
    // One delete call covers every name. A failure is only warned about, and the names are cleared
    // anyway, so no retry follows.
    const NetnsRun result = script(
        QStringList{QStringLiteral("delete"), QStringLiteral("--owner"), ownerPid()} + names);
    if (!result.ok())
        qWarning("removing namespaces failed: %s", result.errors.constData());
    names.clear();
}

} // namespace korvane::test
