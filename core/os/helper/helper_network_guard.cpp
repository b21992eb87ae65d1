#include "helper_network_guard.h"

#include "helper_network_switch.h"

namespace korvane::os {

HelperNetworkGuard::HelperNetworkGuard(HelperClient client) : m_client(std::move(client)) {}

SwitchResult HelperNetworkGuard::apply(const GuardPolicy& policy)
{
    return switchCall(m_client, helper::method::ApplyGuard, {QVariant::fromValue(policy)});
}

SwitchResult HelperNetworkGuard::lift()
{
    return undoCall(m_client, helper::method::LiftGuard);
}

bool HelperNetworkGuard::isInPlace()
{
    return yesNoCall(m_client, helper::method::IsGuardInPlace);
}

} // namespace korvane::os
