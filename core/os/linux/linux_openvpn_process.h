#pragma once

#include "os/openvpn_process.h"

#include <QString>

namespace korvane::os {

class ParentBoundProcess;

/// Runs the OpenVPN program as a child of this process: an absolute path and an argument list,
/// the program's folder as working directory, the configuration on standard input. The child
/// never outlives the thread that started it (create and use this object on a thread that lives
/// as long as the program), and it is recorded so that the next run can stop one a killed run
/// left behind.
class LinuxOpenVpnProcess : public OpenVpnProcess
{
public:
    /// How a stop waits for the client to end.
    enum class Waits
    {
        /// The thread's event loop keeps running (a window stays responsive).
        InEventLoop,
        /// The thread blocks: nothing else runs in the middle of a stop (a bus service, whose
        /// next message could otherwise start another stop of the same client).
        Blocking,
    };

    /// `program` is the client's absolute path; `recordPath` where the running client is recorded.
    LinuxOpenVpnProcess(QString program, QString recordPath, Waits waits = Waits::InEventLoop);
    ~LinuxOpenVpnProcess() override;

    StartResult start(const QString& configText) override;
    bool isRunning() override;
    QString takeOutput() override;
    bool exitedWithFailure() override;
    void stop(int graceMs) override;
    bool stopLeftover(int graceMs) override;
    /// The device the next start's client uses, whatever its configuration names: a device the
    /// caller made, so that which device is the tunnel's never depends on what the client
    /// prints. Empty: the configuration decides.
    void setDevice(const QString& device) { m_device = device; }
    /// After the client ended: its exit code, and whether a signal ended it.
    int exitCode() const;
    bool endedBySignal() const;

    /// How long starting the client program may take (fork and exec, not the connection).
    static constexpr int START_WAIT_MS = 5000;
    /// How long a running client gets to end when a new start replaces it.
    static constexpr int STOP_GRACE_MS = 5000;

private:
    /// Waits for the client to end within `ms`, logging what it prints meanwhile.
    bool waitForExit(int ms);

    QString m_program;
    QString m_recordPath;
    Waits m_waits;
    QString m_device;
    ParentBoundProcess* m_process = nullptr;
};

} // namespace korvane::os
