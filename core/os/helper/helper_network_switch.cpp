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
    return switchCall(m_client, helper::method::CutNetwork);
}

SwitchResult HelperNetworkSwitch::restore()
{
    return undoCall(m_client, helper::method::RestoreNetwork);
}

bool HelperNetworkSwitch::isCut()
{
    return yesNoCall(m_client, helper::method::IsCut);
}

SwitchResult switchCall(const HelperClient& client, const QString& method,
                        const QVariantList& arguments)
{
    const HelperReply reply = client.call(method, arguments);
    if (reply.ok())
        return reply.value<SwitchResult>();
    SwitchResult result;
    result.outcome = SwitchResult::Unavailable;
    result.code = ACCESS_DENIED;
    result.detail = reply.errorText();
    return result;
}

SwitchResult undoCall(const HelperClient& client, const QString& method)
{
    const HelperReply reply = client.call(method);
    if (reply.ok())
        return reply.value<SwitchResult>();
    SwitchResult result;
    result.outcome = reply.helperMissing() ? SwitchResult::NothingToDo : SwitchResult::Unavailable;
    result.code = reply.helperMissing() ? 0 : ACCESS_DENIED;
    result.detail = reply.errorText();
    return result;
}

bool yesNoCall(const HelperClient& client, const QString& method)
{
    const HelperReply reply = client.call(method);
    if (!reply.ok() && !reply.helperMissing())
        qWarning().noquote() << "The helper could not answer" << method << ":" << reply.errorText();
    return reply.ok() && reply.value<bool>();
}

} // namespace korvane::os
