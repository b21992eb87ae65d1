#include "helper_firewall.h"

namespace korvane::os {

namespace {

/// The code an unavailable firewall reports, as a refused access would on Windows.
constexpr int ACCESS_DENIED = 5;

/// The helper's answer: the result and the state that was in force before.
FirewallResult answer(const HelperReply& reply, bool missingIsNothing)
{
    FirewallResult r;
    if (reply.ok()) {
        const QList<QVariant> arguments = reply.message.arguments();
        r.result = reply.value<SwitchResult>();
        if (arguments.size() > 1)
            r.previous = tunnelState(arguments.at(1).toInt());
        return r;
    }
    const bool nothing = missingIsNothing && reply.helperMissing();
    r.result.outcome = nothing ? SwitchResult::NothingToDo : SwitchResult::Unavailable;
    r.result.code = nothing ? 0 : ACCESS_DENIED;
    r.result.detail = reply.errorText();
    return r;
}

} // namespace

HelperFirewall::HelperFirewall(HelperClient client) : m_client(std::move(client)) {}

FirewallResult HelperFirewall::apply(const FirewallPolicy& policy)
{
    return answer(m_client.call(helper::method::ApplyFirewall, {QVariant::fromValue(policy)}),
                  false);
}

FirewallResult HelperFirewall::reset()
{
    return answer(m_client.call(helper::method::ResetFirewall), true);
}

} // namespace korvane::os
