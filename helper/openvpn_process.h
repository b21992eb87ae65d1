#pragma once

#include <QObject>
#include <QString>

namespace korvane::os {
class ParentBoundProcess;
}

namespace korvane::helper {

/// The one OpenVPN client the helper runs: started with a checked configuration on standard
/// input, its output passed on as it comes, recorded so that the next helper start can stop a
/// client that a killed helper left behind.
class OpenVpnProcess : public QObject
{
    Q_OBJECT
public:
    /// `program` is OpenVPN's absolute path; `recordPath` the record of the running client.
    OpenVpnProcess(QString program, QString recordPath, QObject* parent = nullptr);
    ~OpenVpnProcess() override;

    /// Stops a running client, then starts OpenVPN reading `configText` from standard input.
    /// The text must have passed the configuration check. False with `error` set when the
    /// program could not be started.
    bool start(const QString& configText, QString& error);
    /// Stops the client: SIGTERM so it takes its routes and device down, SIGKILL after
    /// `graceMs`; returns once it has ended. Nothing to do when none runs.
    void stop(int graceMs);
    bool isRunning() const;
    /// Stops a client that a helper killed earlier left behind (see ChildRecord).
    bool stopLeftover(int graceMs);

signals:
    /// What OpenVPN printed since the last time.
    void output(const QString& text);
    /// OpenVPN ended; `crashed` when it ended by a signal.
    void exited(int exitCode, bool crashed);

private:
    void forward();

    QString m_program;
    QString m_recordPath;
    os::ParentBoundProcess* m_process = nullptr;
};

} // namespace korvane::helper
