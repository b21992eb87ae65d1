#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

namespace korvane {
namespace os {

/// The resolvers the system's resolver file names (its `nameserver` lines), in order; none
/// when it cannot be read. Reading it needs no privilege.
QList<QHostAddress> systemResolvers(const QString& path = QStringLiteral("/etc/resolv.conf"));

} // namespace os
} // namespace korvane
