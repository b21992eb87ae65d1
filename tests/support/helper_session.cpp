#include "helper_session.h"

#include "server_api.h"
#include "settings.h"
#include "support/lab_fixture.h"
#include "support/process_facts.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <csignal>

namespace korvane::test {

namespace {

const QString HELPER_NAME = QStringLiteral("com.korvane.Helper1");
constexpr int HELPER_START_LIMIT_MS = 10000;
constexpr int HELPER_STOP_LIMIT_MS = 10000;
constexpr int COMMAND_LIMIT_MS = 10000;
constexpr int HELPER_POLL_MS = 25;

const QFile::Permissions OWNER_ONLY = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

bool runs(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(COMMAND_LIMIT_MS) &&
           process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool copyTree(const QString& from, const QString& to)
{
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
    return signIn.isValid() && helperState.isValid() && !allowedUid().isEmpty() &&
           !deniedUid().isEmpty();
}

bool HelperSession::startHelper()
{
    // Told to end as the bus would end it, so it takes the tunnel down as it goes.
    helper = std::make_unique<TiedProcess>(SIGTERM);
    helper->setProcessChannelMode(QProcess::ForwardedChannels);
    helper->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    helper->start(QStringLiteral(KORVANE_BINARY_DIR "/helper/korvane-helper"),
                  {QStringLiteral("--state-dir"), helperState.path()});
    if (!helper->waitForStarted(HELPER_START_LIMIT_MS))
        return false;
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < HELPER_START_LIMIT_MS) {
        if (bus && bus->isServiceRegistered(HELPER_NAME).value())
            return true;
        if (helper->state() == QProcess::NotRunning)
            return false;
        QTest::qWait(HELPER_POLL_MS);
    }
    return false;
}

void HelperSession::stopHelper()
{
    if (!helper)
        return;
    helper->terminate();
    if (!helper->waitForFinished(HELPER_STOP_LIMIT_MS))
        helper->kill();
    helper->waitForFinished(HELPER_STOP_LIMIT_MS);
    helper.reset();
}

bool HelperSession::killHelper()
{
    if (!helper)
        return false;
    ::kill(pid_t(helper->processId()), SIGKILL);
    const bool ended = helper->waitForFinished(HELPER_STOP_LIMIT_MS);
    helper.reset();
    return ended;
}

qint64 HelperSession::helperPid() const
{
    return helper ? helper->processId() : 0;
}

bool HelperSession::saveSignIn(bool autoConnection, QFlags<ProtocolType> protocols, bool killSwitch)
{
    if (!test::saveSignIn(autoConnection, protocols))
        return false;
    Settings settings;
    settings.setKillSwitch(killSwitch);
    signInToken = settings.token();
    return !signInToken.isEmpty();
}

bool HelperSession::prepareUser(const QString& uid)
{
    home = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/korvane-user.XXXXXX"));
    const QString config = home->filePath(QStringLiteral("config"));
    const QString data = home->filePath(QStringLiteral("data"));
    const QString cache = home->filePath(QStringLiteral("cache"));
    const QString runtime = home->filePath(QStringLiteral("runtime"));
    const QString ca = home->filePath(QStringLiteral("ca.pem"));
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
    while (QFileInfo(exe).canonicalFilePath() != target) {
        if (waited.elapsed() > PROGRAM_START_LIMIT_MS ||
            program.process.state() == QProcess::NotRunning)
            return false;
        QTest::qWait(HELPER_POLL_MS);
    }
    const int runsAs = uidOf(program.process.processId());
    if (runsAs == 0)
        qWarning("the program runs as root");
    return runsAs > 0 && QString::number(runsAs) == uid;
}

} // namespace korvane::test
