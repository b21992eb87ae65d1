/*
 * Cuts, restores and asks about the network through the helper, and holds the reply mappings the
 * guard shares: switchResult for acts, undoResult for undoing them, where a missing helper leaves
 * nothing to undo, and yesNo for questions.
 */
#include "helper_network_switch.h"

#include <QDebug>

namespace korvane::os {

namespace {

/// The code an unavailable switch reports, as a refused access would on Windows.
constexpr int ACCESS_DENIED = 5;

} // namespace

HelperNetworkSwitch::HelperNetworkSwitch(HelperClient client) : m_client(std::move(client)) {}

SwitchResult HelperNetworkSwitch::cut()
{
    return switchResult(m_client.call(&FirewallProxy::CutNetwork));
}

SwitchResult HelperNetworkSwitch::restore()
{
    return undoResult(m_client.call(&FirewallProxy::RestoreNetwork));
}

bool HelperNetworkSwitch::isCut()
{
    return yesNo(m_client.call(&FirewallProxy::IsCut), "whether the network is cut");
}

SwitchResult switchResult(const HelperReply& reply)
{
    SwitchResult result;
    if (reply.ok()) {
        result.outcome = reply.value<bool>() ? SwitchResult::Done : SwitchResult::NothingToDo;
        return result;
    }
    result.detail = reply.errorText();
    // The helper's Failed keeps the default Failed outcome, with code 0.
    if (reply.errorName() == helper::error::Failed)
        return result;
    // Every other error, a refused argument, a busy helper or a bus timeout included, reads as
    // unavailable with code 5.
    result.outcome = SwitchResult::Unavailable;
    result.code = ACCESS_DENIED;
    return result;
}

SwitchResult undoResult(const HelperReply& reply)
{
    if (!reply.helperMissing())
        return switchResult(reply);
    SwitchResult result;
    result.outcome = SwitchResult::NothingToDo;
    result.detail = reply.errorText();
    return result;
}

bool yesNo(const HelperReply& reply, const char* question)
{
    if (!reply.ok() && !reply.helperMissing())
        qWarning().noquote() << "The helper could not say" << question << ":" << reply.errorText();
    // An error answer is no, whether it was logged or not.
    return reply.ok() && reply.value<bool>();
}

} // namespace korvane::os
