/*
 * Builds a method call message with the given arguments and sends it on the bus, blocking until
 * the reply or an error message arrives or timeoutMs passes.
 */
#include "bus_call.h"

namespace korvane::os {

QDBusMessage busCall(const QDBusConnection& bus, const QString& service, const QString& path,
                     const QString& interface, const QString& method,
                     const QList<QVariant>& arguments, int timeoutMs)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, timeoutMs);
}

} // namespace korvane::os
