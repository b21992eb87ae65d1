#pragma once

#include <QHostAddress>
#include <QString>

namespace korvane::os::tunnel_link {

/// The tunnel device (a tun or xfrm link) of this network namespace that carries `address`,
/// or empty when none does; `present` tells whether any link carries it. `error` is set when
/// the links could not be read.
QString deviceWithAddress(const QHostAddress& address, bool& present, QString& error);
/// Sets the interface alias (the adapter's friendly name) of `device`.
bool setAlias(const QString& device, const QString& alias, QString& error);
/// Clears the alias of every device whose alias is exactly `alias`.
bool clearAlias(const QString& alias, QString& error);

} // namespace korvane::os::tunnel_link
