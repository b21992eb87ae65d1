#pragma once

// The core's real connection objects, built inside the lab's client namespace and signed in to
// the lab's stand-in service: what the end-to-end tests and the connect benchmark drive.

#include "connection_chain.h"
#include "kill_switcher.h"
#include "server_api.h"
#include "settings.h"
#include "support/lab_fixture.h"
#include "windows_platform.h"

#include <memory>

namespace korvane::test {

/// Limits short enough that failures and retries take seconds (the product's own are
/// unit-tested): keeper 300 ms (checks bounded to 1 s), re-establishment 1 s, OpenVPN 6 s / 3 s
/// without output.
ConnectionChain::Timing shortLabTiming();

/// Runs `lab COMMAND NAME [ARGUMENTS]` (break, restore) for the lab this process runs in.
bool labCommand(const LabEnv& env, const QString& command, const QStringList& arguments = {});

/// The clients the lab's OpenVPN server for `proto` ("udp" or "tcp") holds now, one
/// "common name,real address" each (`lab clients`; the server rewrites its list every second).
/// False when the lab could not be asked.
bool labServerClients(const LabEnv& env, const QString& proto, QStringList& clients);

struct LabRig
{
    LabEnv env = LabEnv::current();
    ServerApi api;
    Settings settings;
    WindowsPlatform platform;
    KillSwitcher killSwitcher;
    std::unique_ptr<ConnectionChain> chain;
    /// The lab's VPN server as the service lists it.
    VpnServerInformation server;
    /// Every mode the chain published, in order.
    QVector<int> modes;

    explicit LabRig(int killSwitchProbePauseMs = KillSwitcher::PROBE_PAUSE_MS);

    /// Signs in (demo account), finds the lab's server, stores the protocols and the
    /// kill-switch setting and builds the chain; false when any step fails.
    bool init(QFlags<ProtocolType> protocols, bool killSwitch,
              const ConnectionChain::Timing& timing = ConnectionChain::Timing(),
              int serviceTimeoutMs = ServerApi::DEFAULT_TIMEOUT);
};

} // namespace korvane::test
