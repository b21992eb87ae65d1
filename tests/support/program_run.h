#pragma once

// The Korvane program as a real process in a test, and the saved sign-in it resumes.

#include "server_api.h"
#include "support/log_sink.h"
#include "support/stand_in_service.h"
#include "support/xvfb_display.h"
#include "vpn_manager.h"

#include <QProcess>
#include <QStringList>
#include <QTest>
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
    /// On the offscreen platform, or on the display given (where its boxes can be answered).
    explicit ProgramRun(const XvfbDisplay* display = nullptr) : display(display)
    {
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    }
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
    /// environment, the variables of `extra` over it, and this run's log.
    bool start(const QStringList& prefix = {}, const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(extra);
        env.insert(QStringLiteral("KORVANE_LOG_SOCKET"), log.path());
        if (display)
            env = display->environment(env);
        else
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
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

    /// Waits until a box (a dialog window) of that title shows on the display and presses Enter
    /// in it (its default button); true when it did. The main window may bear the same title.
    bool answerBox(const QString& title)
    {
        if (!display)
            return false;
        const QProcessEnvironment env = display->environment();
        QString box;
        const auto findBox = [&] {
            const QStringList windows =
                QString::fromLatin1(
                    runBounded(QStringLiteral("xdotool"),
                               {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                QStringLiteral("--name"),
                                QLatin1Char('^') + title + QLatin1Char('$')},
                               env, PROGRAM_START_LIMIT_MS))
                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (const QString& window : windows) {
                if (runBounded(QStringLiteral("xprop"),
                               {QStringLiteral("-id"), window.trimmed(),
                                QStringLiteral("_NET_WM_WINDOW_TYPE")},
                               env, PROGRAM_START_LIMIT_MS)
                        .contains("_NET_WM_WINDOW_TYPE_DIALOG"))
                    box = window.trimmed();
            }
            return !box.isEmpty();
        };
        // The box gets the keyboard, and Return is pressed and let go on the keyboard itself: a
        // key sent to the box's window would find it gone at the release, which the press closed,
        // and fail. The window a box first shows in may be replaced while it comes up: a focus
        // that finds its window gone is tried again on the box's window then.
        const auto pressEnter = [&] {
            int code = -1;
            runBounded(QStringLiteral("xdotool"),
                       {QStringLiteral("windowfocus"), QStringLiteral("--sync"), box}, env,
                       PROGRAM_START_LIMIT_MS, &code);
            if (code != 0)
                return false;
            runBounded(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")},
                       env, PROGRAM_START_LIMIT_MS, &code);
            return code == 0;
        };
        return QTest::qWaitFor([&] { return findBox() && pressEnter(); }, PROGRAM_START_LIMIT_MS);
    }

    /// A start beside a running instance shows its "already running" box and waits for a user:
    /// once it says so, SIGTERM ends it; true when it then ended cleanly.
    bool endAlreadyRunningStart()
    {
        return log.waitFor(QStringLiteral("Korvane runs already"), PROGRAM_START_LIMIT_MS) &&
               terminate();
    }

    const XvfbDisplay* display = nullptr;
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
