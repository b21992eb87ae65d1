#pragma once

#include <QObject>
#include <QString>

namespace korvane::os {

/// The one OpenVPN client the program runs. It is handed its configuration on standard input,
/// so the private key never touches the disk; what it prints and its end come back as signals.
/// No operation throws; every wait is bounded.
class OpenVpnProcess : public QObject
{
    Q_OBJECT
public:
    /// How a start went; `detail` says why one did not, for the log.
    struct StartResult
    {
        enum Outcome
        {
            Started,
            /// The client program could not be run at all.
            NotStarted,
            /// The configuration was refused before the client saw it.
            Refused,
            /// The facility that runs the client could not be reached or did not authorize us.
            Unavailable,
        };
        Outcome outcome = NotStarted;
        QString detail;

        bool started() const { return outcome == Started; }
    };

    ~OpenVpnProcess() override = default;

    /// Starts the client with `configText`; one at a time, so a running one is stopped first.
    virtual StartResult start(const QString& configText) = 0;
    /// Whether the client started last still runs.
    virtual bool isRunning() = 0;
    /// What the client printed since the last call.
    virtual QString takeOutput() = 0;
    /// After the client ended: whether it exited by itself with a non-zero code.
    virtual bool exitedWithFailure() = 0;
    /// Stops the client: terminate, at most `graceMs` to take its tunnel down, then kill; returns
    /// once it has ended (or the kill was sent). Nothing happens when none runs.
    virtual void stop(int graceMs) = 0;
    /// Stops a client that an earlier run of the program left running when it was killed; true
    /// when one was stopped. Call it before the first start of a run.
    virtual bool stopLeftover(int graceMs) = 0;

signals:
    /// New output can be taken.
    void outputReady();
    /// The client ended.
    void ended();
};

} // namespace korvane::os
