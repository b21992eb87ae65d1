// The protocol connections behind ConnectionChain::IConnection: thin adapters that hand each
// operation to the OpenVPN runner or to the platform's dial-up and return its result unchanged.

#include "connection_chain.h"
#include "i_platform.h"

namespace korvane {

// Definition of the static member whose strings each name() below returns.
const ConnectionChain::ProtocolNamesClass ConnectionChain::ProtocolNames;

bool ConnectionChain::OvpnProtocolConnection::supports(const VpnServerInformation& server)
{
    // Only servers whose list entry carried an ovpn key are offered over OpenVPN.
    return server.hasOvpnConfig;
}

OperationResult ConnectionChain::OvpnProtocolConnection::connect(const VpnServerInformation& server)
{
    // One adapter class serves both transports; the type member picks the runner's TCP or UDP
    // entry point.
    return type == OvpnConnection::Tcp ? ovpn.connectTcp(server) : ovpn.connectUdp(server);
}

OperationResult ConnectionChain::OvpnProtocolConnection::disconnect()
{
    return ovpn.disconnect();
}

bool ConnectionChain::OvpnProtocolConnection::canAsyncConnect()
{
    // OpenVPN connects are reported as blocking, unlike IKEv2, whose canAsyncConnect returns true.
    return false;
}

QVector<os::VpnEndpoint> ConnectionChain::OvpnProtocolConnection::serverPorts()
{
    os::VpnEndpoint endpoint;
    endpoint.port = OvpnConnection::SERVER_PORT;
    // The single endpoint is the fixed OpenVPN server port, with the transport matching this
    // adapter's type.
    endpoint.transport = type == OvpnConnection::Tcp ? os::VpnEndpoint::Tcp : os::VpnEndpoint::Udp;
    return {endpoint};
}

QString ConnectionChain::OvpnTcpConnection::name()
{
    return ProtocolNames.openVpnTcp;
}

QString ConnectionChain::OvpnUdpConnection::name()
{
    return ProtocolNames.openVpnUdp;
}

bool ConnectionChain::DialUpConnection::supports(const VpnServerInformation& server)
{
    // Dial-up protocols need credentials on the server entry, which parseServersListJson fills in
    // only after a successful account lookup.
    return server.hasCredentials;
}

OperationResult ConnectionChain::DialUpConnection::disconnect()
{
    return platform.disconnect();
}

QString ConnectionChain::IKEv2Connection::name()
{
    return ProtocolNames.ikev2;
}

OperationResult ConnectionChain::IKEv2Connection::connect(const VpnServerInformation& server)
{
    // The fourth argument is true exactly when the process is not running as administrator.
    return platform.connectIKEv2(server.host, server.userName, server.password,
                                 !isRunningAsAdministrator());
}

bool ConnectionChain::IKEv2Connection::canAsyncConnect()
{
    return true;
}

QVector<os::VpnEndpoint> ConnectionChain::IKEv2Connection::serverPorts()
{
    // IKE, then IKE and ESP in UDP once a NAT is seen or encapsulation is asked for.
    os::VpnEndpoint ike;
    ike.port = 500;
    os::VpnEndpoint natTraversal;
    natTraversal.port = 4500;
    // Neither endpoint sets a transport, so both keep the VpnEndpoint default.
    return {ike, natTraversal};
}

QString ConnectionChain::L2tpConnection::name()
{
    return ProtocolNames.l2tp;
}

OperationResult ConnectionChain::L2tpConnection::connect(const VpnServerInformation& server)
{
    // L2TP is the only protocol here that also passes the account's shared key.
    return platform.connectL2tp(server.host, server.userName, server.password, server.sharedKey);
}

bool ConnectionChain::L2tpConnection::canAsyncConnect()
{
    // For L2TP and PPTP the platform decides whether a connect is asynchronous; nothing here fixes
    // it.
    return platform.isL2tpAsync();
}

QString ConnectionChain::PptpConnection::name()
{
    return ProtocolNames.pptp;
}

OperationResult ConnectionChain::PptpConnection::connect(const VpnServerInformation& server)
{
    return platform.connectPptp(server.host, server.userName, server.password);
}

bool ConnectionChain::PptpConnection::canAsyncConnect()
{
    return platform.isPptpAsync();
}

} // namespace korvane
