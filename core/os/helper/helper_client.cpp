/*
 * Tells a helper reply's errors apart by their bus error name, and builds clients only after the
 * typed arguments are registered once per process.
 */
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
    // The helper's own refusal and the bus policy's denial count alike, so callers handle both as
    // one.
    return message.errorName() == helper::error::NotAuthorized ||
           message.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied");
}

bool HelperReply::busy() const
{
    return message.errorName() == helper::error::Busy;
}

bool HelperReply::refused() const
{
    return message.errorName() == helper::error::InvalidArgument;
}

bool HelperReply::helperMissing() const
{
    // Either name means no process owns the helper's bus name and the bus did not start one.
    return message.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           message.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

HelperClient::HelperClient() : HelperClient(QDBusConnection::systemBus()) {}

HelperClient::HelperClient(const QDBusConnection& bus) : m_bus(bus)
{
    // A function-local static is initialized once, even when clients are built on several threads
    // at once, so registration happens before any client calls.
    static const bool registered = [] {
        helper::registerTypes();
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace korvane::os
