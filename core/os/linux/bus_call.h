#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariant>

namespace korvane::os {

/// A blocking call of a system service's method, bounded by `timeoutMs`; the reply or the error.
QDBusMessage busCall(const QDBusConnection& bus, const QString& service, const QString& path,
                     const QString& interface, const QString& method,
                     const QList<QVariant>& arguments, int timeoutMs);

} // namespace korvane::os
