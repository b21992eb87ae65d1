#include "helper_protocol.h"

#include <QDBusMetaType>

namespace korvane::helper {

void registerTypes()
{
    qDBusRegisterMetaType<os::RouteRow>();
    qDBusRegisterMetaType<os::SwitchResult>();
    qDBusRegisterMetaType<os::DialUpResult>();
}

} // namespace korvane::helper

using korvane::os::DialUpError;
using korvane::os::DialUpResult;
using korvane::os::RouteRow;
using korvane::os::SwitchResult;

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
    argument << qint32(result.error) << result.message << result.device;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DialUpResult& result)
{
    qint32 error = int(DialUpError::Refused);
    argument.beginStructure();
    argument >> error >> result.message >> result.device;
    argument.endStructure();
    result.error = error >= int(DialUpError::None) && error <= int(DialUpError::DeviceFailure)
                       ? DialUpError(error)
                       : DialUpError::Refused;
    return argument;
}
