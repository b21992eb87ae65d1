#pragma once

#include "shared_types.h"
#include "tunnel_resolvers.h"

#include <QString>
#include <memory>

class IServerApi;

namespace korvane {

namespace os {
class OpenVpnProcess;
}

/// Brings up one OpenVPN tunnel by running the OpenVPN command-line client with a configuration
/// filled in from a built-in template, and watches its output for the verdict.
class OvpnConnection
{
public:
    enum ConnectionType
    {
        Tcp = 0,
        Udp = 1
    };
    enum ProcessOutputState
    {
        Completed = 0,
        Failed = 1,
        Running = 2
    };

    /// The servers' port, as the configuration's `remote` line names it.
    static constexpr quint16 SERVER_PORT = 1194;
    static constexpr int OPEN_CONNECTION_TIMEOUT_SEC = 20;
    static constexpr int SERVER_RESPOND_TIME_SEC = 9;
    static constexpr int POLL_INTERVAL_MS = 500;
    /// How long a stopping client gets to take its tunnel down before it is killed.
    static constexpr int STOP_GRACE_MS = 5000;

    /// The client program and the limits of an attempt; the defaults are the product's.
    struct Options
    {
        /// Absolute path of the client, run as our own child; empty: the privilege seam's client
        /// (the helper's, or our own child running defaultProgram()).
        QString program;
        int openConnectionTimeoutMs = OPEN_CONNECTION_TIMEOUT_SEC * 1000;
        int serverRespondTimeMs = SERVER_RESPOND_TIME_SEC * 1000;
        int pollIntervalMs = POLL_INTERVAL_MS;
        int stopGraceMs = STOP_GRACE_MS;
        /// Where the running client is recorded for the next run; empty: defaultRecordPath().
        QString recordPath;
    };

    explicit OvpnConnection(IServerApi& api);
    OvpnConnection(IServerApi& api, Options options);
    ~OvpnConnection();
    OvpnConnection(const OvpnConnection&) = delete;
    OvpnConnection& operator=(const OvpnConnection&) = delete;

    OperationResult connectTcp(const VpnServerInformation& server);
    OperationResult connectUdp(const VpnServerInformation& server);
    OperationResult connect(const VpnServerInformation& server, ConnectionType type);
    /// Stops the running client, if any; always succeeds.
    OperationResult disconnect();
    /// Stops a client that an earlier run of the program recorded and left running when it was
    /// killed; true when one was stopped. Call it before the first connect of a run.
    bool stopLeftover();

    static QString generateConnectionTypeString(ConnectionType type);
    /// Verdict on everything the client printed so far.
    static ProcessOutputState analyseProcessOutput(const QString& output);
    /// The client program used when none is given: `bin/openvpn` beside the program when it is
    /// there, else /usr/sbin/openvpn.
    static QString defaultProgram();
    /// The record of the running client in the user's data folder.
    static QString defaultRecordPath();
    const Options& options() const { return opts; }
    /// The running tunnel's device and the DNS servers its server pushed.
    const TunnelResolvers& tunnelResolvers() const { return resolvers; }

private:
    OperationResult generateConfigText(ConnectionType& type, const QString& host, const QString& ca,
                                       const QString& cert, const QString& key,
                                       QString& configText);
    OperationResult connect(const QString& configText, const QString& typeString);
    OperationResult forceConnect(const QString& configText, const QString& typeString);
    OperationResult tryConnectOneTime(const QString& configText, const QString& typeString,
                                      bool& retry);
    IServerApi& api;
    Options opts;
    std::unique_ptr<os::OpenVpnProcess> process;
    TunnelResolvers resolvers;
};

} // namespace korvane
