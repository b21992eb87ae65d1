#include "helper_client.h"

namespace korvane::os {

QString HelperReply::errorText() const
{
    if (ok())
        return QString();
    // The bus's own messages are short; a helper's says what was refused. Cap both for the log.
    return message.errorName() + QStringLiteral(": ") + message.errorMessage().left(300);
}

bool HelperReply::notAuthorized() const
{
    return message.errorName() == helper::error::NotAuthorized ||
           message.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied");
}

bool HelperReply::busy() const
{
    return message.errorName() == helper::error::Busy;
}

bool HelperReply::refused() const
{
    return message.errorName() == helper::error::Refused;
}

bool HelperReply::helperMissing() const
{
    return message.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           message.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

HelperClient::HelperClient() : HelperClient(QDBusConnection::systemBus()) {}

HelperClient::HelperClient(const QDBusConnection& bus) : m_bus(bus)
{
    static const bool registered = [] {
        helper::registerTypes();
        return true;
    }();
    Q_UNUSED(registered);
}

HelperReply HelperClient::call(const QString& method, const QVariantList& arguments,
                               int timeoutMs) const
{
    QDBusMessage message = QDBusMessage::createMethodCall(helper::serviceName, helper::objectPath,
                                                          helper::interfaceName, method);
    message.setArguments(arguments);
    // A desktop's polkit agent may ask the user for an administrator's password.
    message.setInteractiveAuthorizationAllowed(true);
    return {m_bus.call(message, QDBus::Block, timeoutMs)};
}

} // namespace korvane::os
