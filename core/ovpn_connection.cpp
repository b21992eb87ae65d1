/*
 * Runs the OpenVPN client to bring up one tunnel and reads what it prints for a verdict. A connect
 * fetches the account's certificate blocks, checks them and the host, and fills the template.
 * forceConnect then repeats tryConnectOneTime while the client ends cleanly and the overall limit
 * has not passed. Each attempt first stops any earlier client through the one process object made
 * in the constructor, which disconnect and stopLeftover also use.
 */
#include "ovpn_connection.h"

#include "event_wait.h"
#include "host_name.h"
#include "i_server_api.h"
#include "log_categories.h"
#include "os/linux/linux_openvpn_process.h"
#include "os/platform_facilities.h"
#include "pem_block.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QObject>
#include <QRegularExpression>
#include <QStandardPaths>

namespace korvane {

namespace {

// Each marker is searched as a substring of everything the client printed so far;
// analyseProcessOutput decides which one wins.
const char* const COMPLETED_MARKER = "Initialization Sequence Completed";
const char* const RETRY_MARKER = "failed, will try again in";
const char* const ERROR_MARKER = "ERROR";
const char* const IPV6_MARKER = "ipv6 command failed";
const char* const FATAL_MARKER = "Exiting due to fatal error";
/// The client retries a name it cannot look up for as long as `resolv-retry` lets it; the user
/// is told at once.
const char* const UNRESOLVED_MARKER = "RESOLVE: Cannot resolve host address";
const char* const SYSTEM_PROGRAM = "/usr/sbin/openvpn";

// generateConfigText fills the placeholders in one pass: %1 the protocol word, %2 the host, and %3
// to %5 the CA, certificate and key from BLOCKS.
const char* const COMMON_HEAD = "client \n"
                                "dev tun \n"
                                "proto %1\n"
                                "remote %2 1194\n"
                                "resolv-retry infinite\n"
                                "nobind\n"
                                "persist-key\n"
                                "persist-tun\n"
                                "remote-cert-tls server\n"
                                "comp-lzo\n"
                                "verb 1\n";

const char* const UDP_EXTRA = "tun-mtu 1500\n"
                              "tun-mtu-extra 32\n"
                              "mssfix 1450\n"
                              "ping 15\n"
                              "ping-restart 0\n"
                              "ping-timer-rem\n"
                              "reneg-sec 0\n"
                              "comp-lzo no\n"
                              "pull\n"
                              "fast-io\n"
                              "cipher AES-256-CBC\n"
                              // Tells the server when the client stops, so it drops the session
                              // at once rather than at its inactivity timeout.
                              "explicit-exit-notify 1\n";

const char* const BLOCKS = "\n"
                           "<ca>\n"
                           "%3\n"
                           "</ca>\n"
                           "\n"
                           "<cert>\n"
                           "%4\n"
                           "</cert>\n"
                           "\n"
                           "<key>\n"
                           "%5\n"
                           "</key>\n";

/// Why a client that printed `output` failed, in the user's words.
QString failureText(const QString& output)
{
    // Only an unresolved server name gets its own message; every other failure, a fatal exit
    // included, gets the generic one.
    if (output.contains(QLatin1String(UNRESOLVED_MARKER)))
        return QObject::tr("warning.open_vpn_server_name_not_resolved");
    return QObject::tr("warning.can_not_open_vpn_check_is_admin_granted");
}

} // namespace

OvpnConnection::OvpnConnection(IServerApi& api) : OvpnConnection(api, Options()) {}

OvpnConnection::OvpnConnection(IServerApi& api, Options options) : api(api), opts(options)
{
    // Taken before the default is filled in below, since after that the program is never empty and
    // which process to make could no longer be told.
    const bool named = !opts.program.isEmpty();
    if (!named)
        opts.program = defaultProgram();
    if (opts.recordPath.isEmpty())
        opts.recordPath = defaultRecordPath();
    // Made on the GUI thread, which lives as long as the program: the client ends with it. A
    // client named in the options is always our own child.
    if (named)
        process = std::make_unique<os::LinuxOpenVpnProcess>(opts.program, opts.recordPath);
    else
        process = os::PrivilegeSeam::process().openVpnProcess(opts.program, opts.recordPath);
}

OvpnConnection::~OvpnConnection()
{
    disconnect();
}

QString OvpnConnection::defaultProgram()
{
    // Only a regular executable file counts; a missing or non-executable bin/openvpn falls back to
    // the system path.
    const QFileInfo beside(QCoreApplication::applicationDirPath() + QStringLiteral("/bin/openvpn"));
    if (beside.isFile() && beside.isExecutable())
        return beside.absoluteFilePath();
    return QString::fromLatin1(SYSTEM_PROGRAM);
}

QString OvpnConnection::defaultRecordPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/KORVANE/openvpn.json");
}

bool OvpnConnection::stopLeftover()
{
    return process->stopLeftover(opts.stopGraceMs);
}

QString OvpnConnection::generateConnectionTypeString(ConnectionType type)
{
    return type == Tcp ? QStringLiteral("TCP") : QStringLiteral("UDP");
}

OperationResult OvpnConnection::connectTcp(const VpnServerInformation& server)
{
    return connect(server, Tcp);
}

OperationResult OvpnConnection::connectUdp(const VpnServerInformation& server)
{
    return connect(server, Udp);
}

OperationResult OvpnConnection::connect(const VpnServerInformation& server, ConnectionType type)
{
    // The account is fetched anew for every connect; its ca, pbk and prk fill the CA, certificate
    // and key blocks.
    const AccountInfoGettingResult account = api.receiveAccountInfo();
    QString configText;
    const OperationResult filled =
        generateConfigText(type, server.host, account.ca, account.pbk, account.prk, configText);
    // A malformed host or block returns here, before any client is started or stopped.
    if (!filled.success)
        return filled;
    return connect(configText, generateConnectionTypeString(type));
}

OperationResult OvpnConnection::generateConfigText(ConnectionType& type, const QString& host,
                                                   const QString& ca, const QString& cert,
                                                   const QString& key, QString& configText)
{
    // All four values are checked before any text is built; one bad value refuses the whole
    // configuration.
    if (!isValidHostName(host) || !isOnePemBlock(ca) || !isOnePemBlock(cert) ||
        !isOnePemBlock(key)) {
        // Never log the values: the key is among them.
        qCDebug(lcConnection)
            << "OpenVPN configuration refused: host or certificate blocks malformed";
        return OperationResult(QObject::tr("label.can_not_create_config_for_open_vpn"));
    }
    const QString templateText = QString::fromLatin1(COMMON_HEAD) +
                                 QString::fromLatin1(type == Tcp ? "" : UDP_EXTRA) +
                                 QString::fromLatin1(BLOCKS);
    const QString protocolWord = type == Tcp ? QStringLiteral("tcp") : QStringLiteral("udp");
    // One multi-argument arg(): a placeholder inside an inserted value is not replaced again.
    configText = templateText.arg(protocolWord, host, ca, cert, key);
    return OperationResult();
}

OperationResult OvpnConnection::connect(const QString& configText, const QString& typeString)
{
    const OperationResult result = forceConnect(configText, typeString);
    if (!result.success)
        disconnect(); // a failed attempt leaves no client behind
    return result;
}

OperationResult OvpnConnection::forceConnect(const QString& configText, const QString& typeString)
{
    // Measured across all attempts, so retries share one overall limit rather than each getting
    // its own.
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        bool retry = false;
        const OperationResult result = tryConnectOneTime(configText, typeString, retry);
        if (QuitAbort::hasBegun())
            return result; // no further attempt once the program quits
        // Only a failing attempt is cut off: with the default 20000 ms, a client that keeps ending
        // cleanly is started again until 20 s have passed since the first start, then stopped with
        // the timeout text naming the type, such as UDP.
        if (!result.success && elapsed.elapsed() > opts.openConnectionTimeoutMs) {
            qCDebug(lcConnection) << "Connecting timeout, stop processing";
            disconnect();
            return OperationResult(
                QObject::tr("warning.open_vpn_connection_time_out").arg(typeString));
        }
        // retry is set only when the client ended on its own with no failing exit code and no
        // fatal or unresolved marker; any other result, success included, ends the loop.
        if (!retry)
            return result;
    }
}

OperationResult OvpnConnection::tryConnectOneTime(const QString& configText,
                                                  const QString& typeString, bool& retry)
{
    retry = false;
    qCDebug(lcConnection) << "\r\n----------------- New Connection -----------------\r\n";
    // Every attempt starts from no client, so one left by the previous attempt is stopped first.
    disconnect();

    QString text = QString::fromUtf8(configText.toLatin1());
    if (text.contains(QLatin1String("verb 0"))) {
        qCDebug(lcConnection) << "replace verb 1";
        text.replace(QLatin1String("verb 0"), QLatin1String("verb 1"));
    }
    // From this verbosity on the client prints the options its server pushed, the tunnel's DNS
    // servers among them.
    static const QRegularExpression quiet(QStringLiteral("^verb [0-2]$"),
                                          QRegularExpression::MultilineOption);
    // With the template's verb 1 line this yields verb 3; the pattern matches whole lines only, so
    // a longer line such as verb 11 is left alone.
    text.replace(quiet, QStringLiteral("verb 3"));
    if (text.contains(QLatin1String("compress lzo"))) {
        qCDebug(lcConnection) << "replace comp-lzo";
        text.replace(QLatin1String("compress lzo"), QLatin1String("comp-lzo"));
    }

    const os::OpenVpnProcess::StartResult started = process->start(text);
    // A client that cannot start is not tried again: retry stays false.
    if (!started.started()) {
        qCWarning(lcConnection) << "OpenVPN did not start:" << started.detail;
        return OperationResult(QObject::tr("warning.open_vpn_running_fails_check_apps"));
    }

    QString output;
    bool outputSeen = false;
    QElapsedTimer elapsed;
    elapsed.start();
    // Each pass checks the quit, then the overall limit, then the no-output limit before looking
    // at the client, so a silent client is given up after 9000 ms by default even while it runs.
    for (;;) {
        if (QuitAbort::hasBegun())
            return OperationResult(
                QObject::tr("warning.open_vpn_connection_time_out").arg(typeString));
        if (elapsed.elapsed() > opts.openConnectionTimeoutMs)
            return OperationResult(
                QObject::tr("warning.open_vpn_connection_time_out").arg(typeString));
        if (elapsed.elapsed() > opts.serverRespondTimeMs && !outputSeen)
            return OperationResult(QObject::tr("warning.open_vpn_server_does_not_respond"));
        const bool running = process->isRunning();
        qCDebug(lcConnection) << "openvpn running: " << running;
        if (!running) {
            // Read what it printed before it ended: a fatal error or a failing exit code decides
            // at once; a client that simply ended is started again.
            output += process->takeOutput();
            qCDebug(lcConnection) << "outputString: " << output;
            // A clean exit whose output holds only a retry line sets retry; the same output with
            // Exiting due to fatal error does not.
            if (!process->exitedWithFailure() && !output.contains(QLatin1String(FATAL_MARKER)) &&
                !output.contains(QLatin1String(UNRESOLVED_MARKER)))
                retry = true;
            // The failure text is returned even when retry is set; forceConnect decides whether
            // another attempt follows.
            return OperationResult(failureText(output));
        }
        const QString fresh = process->takeOutput();
        // With nothing new, the wait lasts at most pollIntervalMs (500 ms by default), then the
        // limit checks run again from the top.
        if (fresh.isEmpty()) {
            // Wake early on new output or the end of the client, so a verdict is not held back
            // by the polling period.
            EventWait()
                .endOnQuit()
                .wakeOn(process.get(), &os::OpenVpnProcess::outputReady)
                .wakeOn(process.get(), &os::OpenVpnProcess::ended)
                .run(opts.pollIntervalMs);
            continue;
        }
        qCDebug(lcConnection) << "outputString: " << fresh;
        // The first non-empty read switches off the no-output limit for the rest of this attempt.
        outputSeen = true;
        output += fresh;
        // The verdict is taken on the whole accumulated output, so a marker split across two reads
        // still counts.
        switch (analyseProcessOutput(output)) {
        case Completed:
            resolvers = TunnelResolvers::fromOpenVpnOutput(output);
            return OperationResult();
        case Failed:
            return OperationResult(failureText(output));
        case Running:
            break;
        }
    }
}

// By example: output holding both Initialization Sequence Completed and Exiting due to fatal error
// is Failed; ERROR together with ipv6 command failed is Running; ERROR without it is Failed;
// output with no marker is Running.
OvpnConnection::ProcessOutputState OvpnConnection::analyseProcessOutput(const QString& output)
{
    // A fatal exit ends the client even after a completion line.
    if (output.contains(QLatin1String(FATAL_MARKER)))
        return Failed;
    if (output.contains(QLatin1String(COMPLETED_MARKER)))
        return Completed;
    if (output.contains(QLatin1String(UNRESOLVED_MARKER)))
        return Failed;
    if (output.contains(QLatin1String(RETRY_MARKER)) ||
        output.contains(QLatin1String(ERROR_MARKER)))
        return output.contains(QLatin1String(IPV6_MARKER)) ? Running : Failed;
    return Running;
}

OperationResult OvpnConnection::disconnect()
{
    // Also the first step of every attempt and of a failed connect, so it runs whether or not a
    // client is running.
    process->stop(opts.stopGraceMs);
    // Cleared so tunnelResolvers does not report the servers of a stopped tunnel.
    resolvers = TunnelResolvers();
    return OperationResult();
}

} // namespace korvane
