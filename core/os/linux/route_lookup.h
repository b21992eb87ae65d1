#pragma once

#include <QHostAddress>
#include <QString>

namespace korvane::os::route_lookup {

/// Where the kernel sends a packet for an address, as its routing decides now (policy rules
/// and tables included).
struct Way
{
    /// The outgoing device; 0 when there is no route.
    quint32 interfaceIndex = 0;
    /// The address is this machine's own: the packet never leaves it.
    bool local = false;
};

/// The kernel's way to `address`; `error` is set when it could not be asked.
Way wayTo(const QHostAddress& address, QString& error);

} // namespace korvane::os::route_lookup
