#include "helper_firewall.h"

namespace korvane::os {

namespace {

/// The code an unavailable firewall reports, as a refused access would on Windows.
constexpr int ACCESS_DENIED = 5;

/// The helper's answer: whether anything changed and the state that was in force before. A
/// failed act is Failed; any other error (no helper, polkit's refusal, nftables out of reach)
/// leaves the firewall unavailable.
FirewallResult answer(const HelperReply& reply, bool missingIsNothing)
{
    FirewallResult r;
    if (reply.ok()) {
        r.result.outcome = reply.value<bool>() ? SwitchResult::Done : SwitchResult::NothingToDo;
        r.previous = tunnelState(reply.value<int>(1));
        return r;
    }
    r.result.detail = reply.errorText();
    if (missingIsNothing && reply.helperMissing()) {
        r.result.outcome = SwitchResult::NothingToDo;
        return r;
    }
    if (reply.errorName() == helper::error::Failed) {
        r.result.outcome = SwitchResult::Failed;
        return r;
    }
    r.result.outcome = SwitchResult::Unavailable;
    r.result.code = ACCESS_DENIED;
    return r;
}

} // namespace

HelperFirewall::HelperFirewall(HelperClient client) : m_client(std::move(client)) {}

FirewallResult HelperFirewall::apply(const FirewallPolicy& policy)
{
    // Without a helper nothing of a helper's is in force: lifting rules or asking what is in
    // force has nothing to do; only putting rules in force fails.
    return answer(m_client.call<FirewallProxy, QDBusPendingReply<bool, int>>(
                      &FirewallProxy::ApplyFirewall, policy),
                  policy.keepInForce || policy.isOpen());
}

FirewallResult HelperFirewall::reset()
{
    return answer(
        m_client.call<FirewallProxy, QDBusPendingReply<bool, int>>(&FirewallProxy::ResetFirewall),
        true);
}

} // namespace korvane::os
