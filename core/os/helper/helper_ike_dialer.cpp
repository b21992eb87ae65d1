#include "helper_ike_dialer.h"

namespace korvane::os {

bool HelperIkeDialer::isConnected(const QString& entryName)
{
    const HelperReply reply =
        m_client.call(helper::method::IkeIsConnected, {entryName}, m_timeouts.commandMs);
    return reply.ok() && reply.value<bool>();
}

DialUpResult HelperIkeDialer::ask(const QString& method, const QVariantList& arguments,
                                  int timeoutMs)
{
    const HelperReply reply =
        m_client.call(method, arguments, timeoutMs < 0 ? m_timeouts.commandMs : timeoutMs);
    if (reply.ok())
        return reply.value<DialUpResult>();
    const DialUpError error =
        reply.refused() ? DialUpError::InvalidInput : DialUpError::DaemonUnavailable;
    return {error, reply.errorText(), QString()};
}

} // namespace korvane::os
