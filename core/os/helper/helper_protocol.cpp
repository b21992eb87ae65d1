/*
 * Registers the typed arguments and translates between this side's result codes and the helper's
 * error names, through two tables searched in either direction. Route rows, endpoints and firewall
 * policies travel as D-Bus structures of plain fields, addresses as text, and each reader rebuilds
 * its value through routeRow, vpnEndpoint or tunnelState, so a field out of range becomes a null
 * address or a cut state rather than a value outside its enum.
 */
#include "helper_protocol.h"

#include <QDBusMetaType>

namespace korvane::helper {

void registerTypes()
{
    qDBusRegisterMetaType<os::RouteRow>();
    qDBusRegisterMetaType<os::VpnEndpoint>();
    qDBusRegisterMetaType<os::FirewallPolicy>();
}

namespace {

// One table row: a value of this side and the error name that stands for it, held by reference to
// a namespace-level error string.
template <typename Value> struct ErrorKind
{
    Value value;
    const QString& name;
};

const ErrorKind<int> routeErrors[] = {
    {os::RouteAccessDenied, error::NotAuthorized},
    {os::RouteGeneralFailure, error::Failed},
    {os::RouteNotSupported, error::NotSupported},
    {os::RouteInvalidParameter, error::InvalidArgument},
    {os::RouteNotFound, error::NotFound},
    {os::RouteAlreadyExists, error::AlreadyExists},
};

const ErrorKind<os::DialUpError> dialUpErrors[] = {
    {os::DialUpError::InvalidInput, error::InvalidArgument},
    {os::DialUpError::Unsupported, error::NotSupported},
    {os::DialUpError::NoEntry, error::NotFound},
    {os::DialUpError::DaemonUnavailable, error::Unavailable},
    {os::DialUpError::TimedOut, error::TimedOut},
    {os::DialUpError::AuthenticationFailed, error::AuthenticationFailed},
    {os::DialUpError::ServerNotTrusted, error::NotTrusted},
    {os::DialUpError::Refused, error::ServerRefused},
    {os::DialUpError::DeviceFailure, error::DeviceFailure},
};

// Linear search: the first row with the value wins, and a value in no row gives otherwise;
// RouteNotFound, for one, gives error::NotFound.
template <typename Value, std::size_t N>
QString nameOf(const ErrorKind<Value> (&kinds)[N], Value value, const QString& otherwise)
{
    for (const ErrorKind<Value>& kind : kinds) {
        if (kind.value == value)
            return kind.name;
    }
    return otherwise;
}

// The reverse search: error::Busy is in neither table, so routeCode(Busy) falls back to
// RouteAccessDenied and dialUpError(Busy) to DaemonUnavailable.
template <typename Value, std::size_t N>
Value valueOf(const ErrorKind<Value> (&kinds)[N], const QString& name, Value otherwise)
{
    for (const ErrorKind<Value>& kind : kinds) {
        if (kind.name == name)
            return kind.value;
    }
    return otherwise;
}

} // namespace

os::RouteRow routeRow(const QString& destination, qint32 prefixLength, const QString& gateway,
                      quint32 interfaceIndex)
{
    os::RouteRow row;
    row.destination = QHostAddress(destination);
    row.prefixLength = prefixLength;
    // An empty gateway stays null, and the writer sends a null gateway as empty text, so a route
    // with no gateway keeps none across the bus.
    row.gateway = gateway.isEmpty() ? QHostAddress() : QHostAddress(gateway);
    row.interfaceIndex = interfaceIndex;
    return row;
}

os::VpnEndpoint vpnEndpoint(const QString& address, quint16 port, qint32 transport)
{
    os::VpnEndpoint endpoint;
    endpoint.address = QHostAddress(address);
    endpoint.port = port;
    // Transport 1 is Tcp and 0 is Udp; 7, say, is taken as Udp here and then loses its address
    // below.
    endpoint.transport =
        transport == os::VpnEndpoint::Tcp ? os::VpnEndpoint::Tcp : os::VpnEndpoint::Udp;
    // A transport this side does not know lets nothing through: the endpoint reads as no address.
    if (transport != os::VpnEndpoint::Udp && transport != os::VpnEndpoint::Tcp)
        endpoint.address.clear();
    return endpoint;
}

QString error::ofRoute(int code)
{
    // RouteOk has no error name; a code in no row becomes error::Failed.
    return code == os::RouteOk ? QString() : nameOf(routeErrors, code, error::Failed);
}

int error::routeCode(const QString& name)
{
    // A name in no row, error::Unavailable or Busy for one, reads as access denied.
    return valueOf(routeErrors, name, int(os::RouteAccessDenied));
}

QString error::ofDialUp(os::DialUpError dialUpError)
{
    return dialUpError == os::DialUpError::None ? QString()
                                                : nameOf(dialUpErrors, dialUpError, error::Failed);
}

os::DialUpError error::dialUpError(const QString& name)
{
    // error::Failed, NotAuthorized and Busy are in no row, so they read as DaemonUnavailable.
    return valueOf(dialUpErrors, name, os::DialUpError::DaemonUnavailable);
}

} // namespace korvane::helper

using korvane::os::FirewallPolicy;
using korvane::os::RouteRow;
using korvane::os::VpnEndpoint;

QDBusArgument& operator<<(QDBusArgument& argument, const RouteRow& row)
{
    argument.beginStructure();
    // The four fields go in the order operator>> reads them; reordering one side alone shifts
    // every field.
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
    row = korvane::helper::routeRow(destination, prefixLength, gateway, interfaceIndex);
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const VpnEndpoint& endpoint)
{
    argument.beginStructure();
    // The transport goes as its enum number, which vpnEndpoint checks on receipt.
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
    endpoint = korvane::helper::vpnEndpoint(address, port, transport);
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const FirewallPolicy& policy)
{
    argument.beginStructure();
    // The state goes as its enum number, 0 to 5, and the fields in the order operator>> reads
    // them.
    argument << qint32(policy.state) << policy.killSwitch << policy.lockdown << policy.allowLan
             << policy.tunnelDevice << policy.endpoints << policy.serviceEndpoints
             << policy.tunnelResolversOnly << policy.keepInForce;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, FirewallPolicy& policy)
{
    argument.beginStructure();
    // The state starts at -1, a number no state has.
    qint32 state = -1;
    argument >> state >> policy.killSwitch >> policy.lockdown >> policy.allowLan >>
        policy.tunnelDevice >> policy.endpoints >> policy.serviceEndpoints >>
        policy.tunnelResolversOnly >> policy.keepInForce;
    argument.endStructure();
    // A state this side does not know blocks as a cut does.
    policy.state = korvane::os::tunnelState(state).value_or(korvane::os::TunnelState::Cut);
    return argument;
}
