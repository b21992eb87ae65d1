#pragma once

// The Korvane program as a real process in a test, and the saved sign-in it resumes.

#include "server_api.h"
#include "support/log_sink.h"
#include "support/stand_in_service.h"
#include "vpn_manager.h"

#include <QProcess>
#include <QStringList>
#include <csignal>

namespace korvane::test {

constexpr int PROGRAM_START_LIMIT_MS = 30000;
constexpr int PROGRAM_END_LIMIT_MS = 20000;

inline QString programPath()
{
    return QStringLiteral(KORVANE_BINARY_DIR "/bin/Korvane");
}

/// One run of the program with a log socket of its own.
class ProgramRun
{
public:
    ProgramRun() { process.setProcessChannelMode(QProcess::ForwardedChannels); }
    ~ProgramRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(PROGRAM_END_LIMIT_MS);
        }
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    /// Starts the program (after the prefix command, when given) with this process's
    /// environment and this run's log.
    bool start(const QStringList& prefix = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KORVANE_LOG_SOCKET"), log.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Nobody can click on the offscreen platform: boxes close themselves.
        env.insert(QStringLiteral("KORVANE_CLOSE_BOXES_AFTER_MS"), QStringLiteral("0"));
        process.setProcessEnvironment(env);
        QStringList arguments = prefix;
        arguments << programPath();
        process.start(arguments.takeFirst(), arguments);
        return log.isValid() && process.waitForStarted(PROGRAM_START_LIMIT_MS);
    }

    /// Waits for the end; true when it ended by itself with exit code 0.
    bool waitForCleanExit()
    {
        return process.waitForFinished(PROGRAM_END_LIMIT_MS) &&
               process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    /// SIGTERM, then waitForCleanExit.
    bool terminate()
    {
        ::kill(pid_t(process.processId()), SIGTERM);
        return waitForCleanExit();
    }

    QProcess process;
    LogSink log;
};

/// Signs in once through the facade, as the login page would, so the program finds a saved
/// sign-in; with autoConnection it connects on start over the given protocols.
inline bool saveSignIn(bool autoConnection, QFlags<ProtocolType> protocols)
{
    ServerApi api;
    VpnManager facade(api);
    if (!facade.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD).success)
        return false;
    facade.settings().setIsFirstRun(false);
    facade.settings().setAutoConnection(autoConnection);
    facade.settings().setProtocolTypes(protocols);
    return true;
}

} // namespace korvane::test
