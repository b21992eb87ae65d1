/*
 * Lays, lifts and asks about the tunnel rules through the helper's firewall interface, using the
 * switch's reply mappings: lifting without a helper is NothingToDo, and asking then gives false
 * without a log line.
 */
#include "helper_network_guard.h"

#include "helper_network_switch.h"

namespace korvane::os {

HelperNetworkGuard::HelperNetworkGuard(HelperClient client) : m_client(std::move(client)) {}

SwitchResult HelperNetworkGuard::apply(const GuardPolicy& policy)
{
    return switchResult(m_client.call(&FirewallProxy::ApplyGuard, policy));
}

SwitchResult HelperNetworkGuard::lift()
{
    return undoResult(m_client.call(&FirewallProxy::LiftGuard));
}

bool HelperNetworkGuard::isInPlace()
{
    return yesNo(m_client.call(&FirewallProxy::IsGuardInPlace),
                 "whether the tunnel rules are in place");
}

} // namespace korvane::os
