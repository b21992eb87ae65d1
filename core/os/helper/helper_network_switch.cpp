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
    return pass(helper::method::CutNetwork);
}

SwitchResult HelperNetworkSwitch::restore()
{
    return pass(helper::method::RestoreNetwork);
}

bool HelperNetworkSwitch::isCut()
{
    const HelperReply reply = m_client.call(helper::method::IsCut);
    if (!reply.ok())
        qWarning() << "The helper could not tell whether the network is cut:" << reply.errorText();
    return reply.ok() && reply.value<bool>();
}

SwitchResult HelperNetworkSwitch::pass(const QString& method)
{
    const HelperReply reply = m_client.call(method);
    if (reply.ok())
        return reply.value<SwitchResult>();
    SwitchResult result;
    result.outcome = SwitchResult::Unavailable;
    result.code = ACCESS_DENIED;
    result.detail = reply.errorText();
    return result;
}

} // namespace korvane::os
