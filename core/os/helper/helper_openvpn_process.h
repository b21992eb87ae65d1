#pragma once

#include "helper_client.h"
#include "helper_watch.h"
#include "os/openvpn_process.h"

namespace korvane::os {

/// OpenVPN run by the helper: the configuration goes in the start call, the client's output and
/// its end come back as the helper's signals. When the helper leaves the bus, the client is
/// taken as ended (the helper's OpenVPN does not outlive it). Use it on one thread with an event
/// loop.
class HelperOpenVpnProcess : public OpenVpnProcess
{
    Q_OBJECT
public:
    explicit HelperOpenVpnProcess(HelperClient client = {});

    /// Refused when the helper's checks refuse the configuration, Unavailable when the helper
    /// is missing or does not authorize us.
    StartResult start(const QString& configText) override;
    bool isRunning() override;
    QString takeOutput() override;
    bool exitedWithFailure() override;
    /// Asks the helper to stop its client; the helper applies its own bounded grace period.
    void stop(int graceMs) override;
    /// Nothing to do: the helper stops the client of a run that left the bus, and clears what a
    /// dead helper left when it starts again.
    bool stopLeftover(int graceMs) override;

private slots:
    void onOutput(const QString& text);
    void onExited(int exitCode, bool crashed);
    void onHelperGone();

private:
    void markEnded();

    HelperClient m_client;
    HelperWatch m_watch;
    /// The tunnel interface, for its signals: what OpenVPN printed, and its end.
    TunnelProxy m_tunnel;
    bool m_running = false;
    bool m_failedExit = false;
    QString m_output;
};

} // namespace korvane::os
