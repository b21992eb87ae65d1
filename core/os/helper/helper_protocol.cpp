#include "helper_protocol.h"

#include <QDBusMetaType>

namespace korvane::helper {

void registerTypes()
{
    qDBusRegisterMetaType<os::RouteRow>();
    qDBusRegisterMetaType<os::SwitchResult>();
    qDBusRegisterMetaType<os::DialUpResult>();
    qDBusRegisterMetaType<os::VpnEndpoint>();
    qDBusRegisterMetaType<os::FirewallPolicy>();
}

} // namespace korvane::helper

using korvane::os::DialUpError;
using korvane::os::DialUpResult;
using korvane::os::FirewallPolicy;
using korvane::os::RouteRow;
using korvane::os::SwitchResult;
using korvane::os::VpnEndpoint;

namespace {

QStringList addressTexts(const QList<QHostAddress>& addresses)
{
    QStringList texts;
    for (const QHostAddress& address : addresses)
        texts << address.toString();
    return texts;
}

/// A text that is no address reads as a null address, which every receiver refuses.
QList<QHostAddress> addresses(const QStringList& texts)
{
    QList<QHostAddress> parsed;
    for (const QString& text : texts)
        parsed << QHostAddress(text);
    return parsed;
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const RouteRow& row)
{
    argument.beginStructure();
    argument << row.destination.toString() << qint32(row.prefixLength)
             << (row.gateway.isNull() ? QString() : row.gateway.toString())
             << quint32(row.interfaceIndex);
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, RouteRow& row)
{
    QString destination;
    QString gateway;
    qint32 prefixLength = 0;
    quint32 interfaceIndex = 0;
    argument.beginStructure();
    argument >> destination >> prefixLength >> gateway >> interfaceIndex;
    argument.endStructure();
    row.destination = QHostAddress(destination);
    row.prefixLength = prefixLength;
    row.gateway = gateway.isEmpty() ? QHostAddress() : QHostAddress(gateway);
    row.interfaceIndex = interfaceIndex;
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SwitchResult& result)
{
    argument.beginStructure();
    argument << qint32(result.outcome) << qint32(result.code) << result.detail;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SwitchResult& result)
{
    qint32 outcome = SwitchResult::Failed;
    qint32 code = 0;
    argument.beginStructure();
    argument >> outcome >> code >> result.detail;
    argument.endStructure();
    // An outcome this side does not know reads as a failure, never as done.
    result.outcome = outcome >= SwitchResult::Done && outcome <= SwitchResult::Failed
                         ? SwitchResult::Outcome(outcome)
                         : SwitchResult::Failed;
    result.code = code;
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DialUpResult& result)
{
    argument.beginStructure();
    argument << qint32(result.error) << result.message << result.device
             << addressTexts(result.dnsServers);
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DialUpResult& result)
{
    qint32 error = int(DialUpError::Refused);
    QStringList dnsServers;
    argument.beginStructure();
    argument >> error >> result.message >> result.device >> dnsServers;
    argument.endStructure();
    result.dnsServers = addresses(dnsServers);
    result.error = error >= int(DialUpError::None) && error <= int(DialUpError::DeviceFailure)
                       ? DialUpError(error)
                       : DialUpError::Refused;
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const VpnEndpoint& endpoint)
{
    argument.beginStructure();
    argument << endpoint.address.toString() << quint16(endpoint.port) << qint32(endpoint.transport);
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, VpnEndpoint& endpoint)
{
    QString address;
    quint16 port = 0;
    qint32 transport = VpnEndpoint::Udp;
    argument.beginStructure();
    argument >> address >> port >> transport;
    argument.endStructure();
    endpoint.address = QHostAddress(address);
    endpoint.port = port;
    endpoint.transport = transport == VpnEndpoint::Tcp ? VpnEndpoint::Tcp : VpnEndpoint::Udp;
    // A transport this side does not know lets nothing through: the endpoint reads as no address.
    if (transport != VpnEndpoint::Udp && transport != VpnEndpoint::Tcp)
        endpoint.address.clear();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const FirewallPolicy& policy)
{
    argument.beginStructure();
    argument << qint32(policy.state) << policy.killSwitch << policy.lockdown << policy.allowLan
             << policy.tunnelDevice << policy.endpoints << policy.serviceEndpoints
             << policy.tunnelResolversOnly << policy.keepInForce;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, FirewallPolicy& policy)
{
    argument.beginStructure();
    qint32 state = -1;
    argument >> state >> policy.killSwitch >> policy.lockdown >> policy.allowLan >>
        policy.tunnelDevice >> policy.endpoints >> policy.serviceEndpoints >>
        policy.tunnelResolversOnly >> policy.keepInForce;
    argument.endStructure();
    // A state this side does not know blocks as a cut does.
    policy.state = korvane::os::tunnelState(state).value_or(korvane::os::TunnelState::Cut);
    return argument;
}
