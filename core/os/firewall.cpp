#include "os/firewall.h"

#include <QRegularExpression>

namespace korvane {
namespace os {

bool FirewallPolicy::operator==(const FirewallPolicy& other) const
{
    return state == other.state && killSwitch == other.killSwitch && lockdown == other.lockdown &&
           allowLan == other.allowLan && tunnelDevice == other.tunnelDevice &&
           endpoints == other.endpoints && serviceEndpoints == other.serviceEndpoints &&
           tunnelResolversOnly == other.tunnelResolversOnly && keepInForce == other.keepInForce;
}

bool FirewallPolicy::isOpen() const
{
    switch (state) {
    case TunnelState::Connecting:
    case TunnelState::Reestablishing:
        return !killSwitch;
    case TunnelState::Connected:
        // A live tunnel always keeps IPv6 and, with its resolvers, DNS beside it.
        return false;
    case TunnelState::Cut:
        return false;
    case TunnelState::Disconnected:
    case TunnelState::Error:
        return !lockdown;
    }
    return false;
}

bool FirewallPolicy::blocksAll() const
{
    return state == TunnelState::Cut ||
           (lockdown && (state == TunnelState::Disconnected || state == TunnelState::Error));
}

bool isDeviceName(const QString& name)
{
    // Anchored to the whole text: a plain "$" would also match before a final line break.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.-]{1,15}")));
    return pattern.match(name).hasMatch() && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

std::optional<TunnelState> tunnelState(int number)
{
    if (number < int(TunnelState::Disconnected) || number > int(TunnelState::Error))
        return std::nullopt;
    return TunnelState(number);
}

} // namespace os
} // namespace korvane
