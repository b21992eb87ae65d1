// The protocol connections behind ConnectionChain::IConnection: thin adapters that hand each
// operation to the OpenVPN runner or to the platform's dial-up and return its result unchanged.

#include "connection_chain.h"
#include "i_platform.h"

namespace korvane {

const ConnectionChain::ProtocolNamesClass ConnectionChain::ProtocolNames;

QString ConnectionChain::OvpnTcpConnection::name()
{
    return ProtocolNames.openVpnTcp;
}

bool ConnectionChain::OvpnTcpConnection::supports(const VpnServerInformation& server)
{
    return server.hasOvpnConfig;
}

OperationResult ConnectionChain::OvpnTcpConnection::connect(const VpnServerInformation& server)
{
    return ovpn.connectTcp(server);
}

OperationResult ConnectionChain::OvpnTcpConnection::disconnect()
{
    return ovpn.disconnect();
}

bool ConnectionChain::OvpnTcpConnection::canAsyncConnect()
{
    return false;
}

QString ConnectionChain::OvpnUdpConnection::name()
{
    return ProtocolNames.openVpnUdp;
}

bool ConnectionChain::OvpnUdpConnection::supports(const VpnServerInformation& server)
{
    return server.hasOvpnConfig;
}

OperationResult ConnectionChain::OvpnUdpConnection::connect(const VpnServerInformation& server)
{
    return ovpn.connectUdp(server);
}

OperationResult ConnectionChain::OvpnUdpConnection::disconnect()
{
    return ovpn.disconnect();
}

bool ConnectionChain::OvpnUdpConnection::canAsyncConnect()
{
    return false;
}

QString ConnectionChain::IKEv2Connection::name()
{
    return ProtocolNames.ikev2;
}

bool ConnectionChain::IKEv2Connection::supports(const VpnServerInformation& server)
{
    return server.hasCredentials;
}

OperationResult ConnectionChain::IKEv2Connection::connect(const VpnServerInformation& server)
{
    return platform.connectIKEv2(server.host, server.userName, server.password,
                                 !isRunningAsAdministrator());
}

OperationResult ConnectionChain::IKEv2Connection::disconnect()
{
    return platform.disconnect();
}

bool ConnectionChain::IKEv2Connection::canAsyncConnect()
{
    return true;
}

QString ConnectionChain::L2tpConnection::name()
{
    return ProtocolNames.l2tp;
}

bool ConnectionChain::L2tpConnection::supports(const VpnServerInformation& server)
{
    return server.hasCredentials;
}

OperationResult ConnectionChain::L2tpConnection::connect(const VpnServerInformation& server)
{
    return platform.connectL2tp(server.host, server.userName, server.password, server.sharedKey);
}

OperationResult ConnectionChain::L2tpConnection::disconnect()
{
    return platform.disconnect();
}

bool ConnectionChain::L2tpConnection::canAsyncConnect()
{
    return platform.isL2tpAsync();
}

QString ConnectionChain::PptpConnection::name()
{
    return ProtocolNames.pptp;
}

bool ConnectionChain::PptpConnection::supports(const VpnServerInformation& server)
{
    return server.hasCredentials;
}

OperationResult ConnectionChain::PptpConnection::connect(const VpnServerInformation& server)
{
    return platform.connectPptp(server.host, server.userName, server.password);
}

OperationResult ConnectionChain::PptpConnection::disconnect()
{
    return platform.disconnect();
}

bool ConnectionChain::PptpConnection::canAsyncConnect()
{
    return platform.isPptpAsync();
}

} // namespace korvane
