/*
 * Runs the privileged helper and the program for tests on a system bus. The helper is either
 * started as a child tied to this process, or made activatable by the bus through a service file.
 * stopHelper(), which the destructor also calls, ends it in either case. prepareUser() copies the
 * sign-in store into a temporary home owned by a uid and builds that user's environment. startAs()
 * then runs the program under that uid with that environment.
 */
#include "helper_session.h"

#include "server_api.h"
#include "settings.h"
#include "support/lab_fixture.h"
#include "support/process_facts.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <csignal>

namespace korvane::test {

namespace {

// The bus name the helper owns; startHelper() waits for it, and helperPid() asks the bus for the
// process that owns it.
const QString HELPER_NAME = QStringLiteral("com.korvane.Helper1");
constexpr int HELPER_START_LIMIT_MS = 10000;
constexpr int HELPER_STOP_LIMIT_MS = 10000;
constexpr int COMMAND_LIMIT_MS = 10000;
constexpr int HELPER_POLL_MS = 25;

const QFile::Permissions OWNER_ONLY = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// True only when the command ends by itself within ten seconds with exit code 0; a command that
// fails to start or crashes counts as failed.
bool runs(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(COMMAND_LIMIT_MS) &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool copyTree(const QString& from, const QString& to)
{
    // A missing source is not an error: an empty folder is made in its place; otherwise cp -a
    // keeps modes and links.
    return !QFileInfo::exists(from) ? QDir().mkpath(to)
                                    : runs(QStringLiteral("cp"), {QStringLiteral("-a"), from, to});
}

} // namespace

HelperSession::HelperSession() : labCa(qEnvironmentVariable("KORVANE_EXTRA_CA")) {}

HelperSession::~HelperSession()
{
    stopHelper();
}

QString HelperSession::unavailableReason()
{
    return qEnvironmentVariable("KORVANE_SYSBUS_UNAVAILABLE");
}

QString HelperSession::labUnavailableReason()
{
    const QString bus = unavailableReason();
    // A missing bus takes precedence as the reason; only when there is a bus does the lab's own
    // variable count.
    return bus.isEmpty() ? qEnvironmentVariable("KORVANE_IKEV2_LAB_UNAVAILABLE") : bus;
}

QString HelperSession::allowedUid()
{
    return qEnvironmentVariable("KORVANE_TEST_ALLOWED_UID");
}

QString HelperSession::deniedUid()
{
    return qEnvironmentVariable("KORVANE_TEST_DENIED_UID");
}

bool HelperSession::isValid() const
{
    // Both the sign-in store and the helper's state folder must be valid, and both uids given.
    return signIn.isValid() && helperState.isValid() && !allowedUid().isEmpty() &&
           !deniedUid().isEmpty();
}

bool HelperSession::startHelper()
{
    // Told to end as the bus would end it, so it takes the tunnel down as it goes.
    helper = std::make_unique<TiedProcess>(SIGTERM);
    // The helper's output goes into the test's own output, and it inherits this process's
    // environment, bus address included.
    helper->setProcessChannelMode(QProcess::ForwardedChannels);
    helper->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    helper->start(QStringLiteral(KORVANE_BINARY_DIR "/helper/korvane-helper"),
                  {QStringLiteral("--runtime-dir"), helperState.path()});
    if (!helper->waitForStarted(HELPER_START_LIMIT_MS))
        return false;
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    QElapsedTimer waited;
    waited.start();
    // Being started is not enough: the helper is ready only once it owns its name on the bus,
    // checked every 25 ms; if it exits first, this fails at once instead of waiting out the ten
    // seconds.
    while (waited.elapsed() < HELPER_START_LIMIT_MS) {
        if (bus && bus->isServiceRegistered(HELPER_NAME).value())
            return true;
        if (helper->state() == QProcess::NotRunning)
            return false;
        QTest::qWait(HELPER_POLL_MS);
    }
    return false;
}

bool HelperSession::enableActivation()
{
    const QString folder = qEnvironmentVariable("KORVANE_SYSBUS_DIR");
    if (folder.isEmpty() || !helperState.isValid())
        return false;
    // What the helper reads of its environment, as the test's own run of it has it.
    QStringList variables{QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") +
                          qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS")};
    for (const char* name : {"KORVANE_STATE_DIR", "KORVANE_RESOLV_CONF"}) {
        if (!qEnvironmentVariableIsEmpty(name))
            variables << QString::fromLatin1(name) + QLatin1Char('=') + qEnvironmentVariable(name);
    }
    const QString vici = LabEnv::current().value(QStringLiteral("KORVANE_CHARON_VICI"));
    if (!vici.isEmpty())
        variables << QStringLiteral("KORVANE_CHARON_VICI=") + vici;
    // The bus launches the helper inside this process's network and mount namespaces, with the
    // collected variables set through env and the same runtime folder as a direct start.
    const QString exec =
        QStringLiteral("/usr/bin/nsenter --target %1 --net --mount -- /usr/bin/env %2 %3 "
                       "--runtime-dir %4")
            .arg(QCoreApplication::applicationPid())
            .arg(variables.join(QLatin1Char(' ')),
                 QStringLiteral(KORVANE_BINARY_DIR "/helper/korvane-helper"), helperState.path());
    QFile file(folder + QStringLiteral("/services/com.korvane.Helper1.service"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A D-Bus service file: the name to activate, the command to run, and root as the user it runs
    // as.
    file.write(QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\nUser=root\n")
                   .arg(HELPER_NAME, exec)
                   .toUtf8());
    file.close();
    // The bus reads its activation files again.
    const QDBusMessage reload = QDBusConnection::systemBus().call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")));
    return reload.type() == QDBusMessage::ReplyMessage;
}

void HelperSession::stopHelper()
{
    // A child is asked to end with SIGTERM, killed if it is still running after ten seconds, and
    // then waited for again.
    if (helper) {
        helper->terminate();
        if (!helper->waitForFinished(HELPER_STOP_LIMIT_MS))
            helper->kill();
        helper->waitForFinished(HELPER_STOP_LIMIT_MS);
        helper.reset();
    }
    // One the bus started.
    const qint64 started = helperPid();
    if (started > 0)
        endProcess(started, SIGTERM);
}

bool HelperSession::killHelper()
{
    // Without a child, the helper registered on the bus is killed instead; false when none is
    // found or it does not end in time.
    if (!helper) {
        const qint64 started = helperPid();
        return started > 0 && endProcess(started, SIGKILL);
    }
    ::kill(pid_t(helper->processId()), SIGKILL);
    const bool ended = helper->waitForFinished(HELPER_STOP_LIMIT_MS);
    helper.reset();
    return ended;
}

qint64 HelperSession::helperPid() const
{
    // A child's pid comes first; otherwise the bus's owner of the helper's name, or 0 when the bus
    // or the name is missing.
    if (helper)
        return helper->processId();
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    if (!bus || !bus->isServiceRegistered(HELPER_NAME).value())
        return 0;
    return qint64(bus->servicePid(HELPER_NAME).value());
}

bool HelperSession::endProcess(qint64 pid, int signal)
{
    ::kill(pid_t(pid), signal);
    QElapsedTimer waited;
    waited.start();
    // Polls every 25 ms; after ten seconds SIGKILL is sent and false is returned without waiting
    // for it.
    while (processRuns(pid)) {
        if (waited.elapsed() > HELPER_STOP_LIMIT_MS) {
            ::kill(pid_t(pid), SIGKILL);
            return false;
        }
        QTest::qWait(HELPER_POLL_MS);
    }
    return true;
}

bool HelperSession::saveSignIn(bool autoConnection, QFlags<ProtocolType> protocols, bool killSwitch)
{
    // After the shared save, a Settings of this process reads the store back to set the kill
    // switch and keep the token; an empty token means the sign-in did not take.
    if (!test::saveSignIn(autoConnection, protocols))
        return false;
    Settings settings;
    settings.setKillSwitch(killSwitch);
    signInToken = settings.token();
    return !signInToken.isEmpty();
}

bool HelperSession::prepareUser(const QString& uid)
{
    // Each call replaces the previous home, and QTemporaryDir removes its folder when that object
    // is destroyed.
    home = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/korvane-user.XXXXXX"));
    const QString config = home->filePath(QStringLiteral("config"));
    const QString data = home->filePath(QStringLiteral("data"));
    const QString cache = home->filePath(QStringLiteral("cache"));
    const QString runtime = home->filePath(QStringLiteral("runtime"));
    const QString ca = home->filePath(QStringLiteral("ca.pem"));
    // Any failing step, the ownership change included, returns false; folders made so far stay
    // until the home is replaced.
    if (!home->isValid() || !copyTree(signIn.configHome(), config) ||
        !copyTree(signIn.dataHome(), data) || !QDir().mkpath(cache) || !QDir().mkpath(runtime) ||
        (!labCa.isEmpty() && !QFile::copy(labCa, ca)) || !giveTo(home->path(), uid))
        return false;
    QFile::setPermissions(runtime, OWNER_ONLY);
    // Others may pass through to the program's log socket, never read the home.
    QFile::setPermissions(home->path(), OWNER_ONLY | QFile::ExeOther);
    userEnv = QProcessEnvironment();
    userEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
    userEnv.insert(QStringLiteral("XDG_DATA_HOME"), data);
    userEnv.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    userEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    userEnv.insert(QStringLiteral("TMPDIR"), runtime);
    userEnv.insert(QStringLiteral("HOME"), home->path());
    if (!labCa.isEmpty())
        userEnv.insert(QStringLiteral("KORVANE_EXTRA_CA"), ca);
    return true;
}

QString HelperSession::userHome() const
{
    return home ? home->path() : QString();
}

bool HelperSession::giveTo(const QString& path, const QString& uid)
{
    // The uid doubles as the group id, as in "1001:1001".
    return runs(QStringLiteral("chown"),
                {QStringLiteral("-R"), uid + QLatin1Char(':') + uid, path});
}

QStringList HelperSession::asUser(const QString& uid)
{
    // The parent-death signal is set after the change of user, which would clear it.
    return {QStringLiteral("setpriv"),          QStringLiteral("--reuid=") + uid,
            QStringLiteral("--regid=") + uid,   QStringLiteral("--clear-groups"),
            QStringLiteral("--pdeathsig=KILL"), QStringLiteral("--")};
}

bool HelperSession::startAs(ProgramRun& program, const QString& uid)
{
    // Others may pass through the log's folder and read and write the log file, so the program can
    // log while running under another uid.
    const QString logFolder = QFileInfo(program.log.path()).path();
    QFile::setPermissions(logFolder, OWNER_ONLY | QFile::ExeOther);
    QFile::setPermissions(program.log.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::WriteOther | QFile::ReadOther);
    if (!program.start(asUser(uid), userEnv))
        return false;
    const QString exe = QStringLiteral("/proc/%1/exe").arg(program.process.processId());
    const QString target = QFileInfo(programPath()).canonicalFilePath();
    QElapsedTimer waited;
    waited.start();
    // The wait ends when /proc shows the program's own binary behind the started process, and
    // fails on timeout or if the process exits.
    while (QFileInfo(exe).canonicalFilePath() != target) {
        if (waited.elapsed() > PROGRAM_START_LIMIT_MS ||
            program.process.state() == QProcess::NotRunning)
            return false;
        QTest::qWait(HELPER_POLL_MS);
    }
    const int runsAs = uidOf(program.process.processId());
    if (runsAs == 0)
        qWarning("the program runs as root");
    // Succeeds only when the program runs under exactly the requested uid; root, or an unknown uid
    // of 0 or less, fails.
    return runsAs > 0 && QString::number(runsAs) == uid;
}

} // namespace korvane::test
