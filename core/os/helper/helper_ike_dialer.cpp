/*
 * Carries IKEv2 dial-up through the helper: each error answer becomes a dial-up result on this
 * side, and a dial's reply yields the tunnel device and its resolver addresses.
 */
#include "helper_ike_dialer.h"

namespace korvane::os {

DialUpResult HelperIkeDialer::dial(const QString& entryName, const QString& user,
                                   const QString& password)
{
    // A dial waits the longer dial timeout, since the server's answer is part of it.
    const HelperReply reply =
        m_client.callWithin<DialUpProxy, QDBusPendingReply<QString, QStringList>>(
            m_timeouts.dialMs, &DialUpProxy::IkeDial, entryName, user, password);
    DialUpResult dialled = result(reply);
    if (!reply.ok())
        return dialled;
    dialled.device = reply.value<QString>(0);
    // A text that is no address reads as a null address, which the resolver facility refuses.
    const QStringList servers = reply.value<QStringList>(1);
    for (const QString& server : servers)
        dialled.dnsServers << QHostAddress(server);
    return dialled;
}

bool HelperIkeDialer::isConnected(const QString& entryName)
{
    const HelperReply reply = m_client.call(&DialUpProxy::IkeIsConnected, entryName);
    return reply.ok() && reply.value<bool>();
}

DialUpResult HelperIkeDialer::result(const HelperReply& reply)
{
    if (reply.ok())
        return {};
    // An error name that none of a dial's rows holds maps to DaemonUnavailable.
    return {helper::error::dialUpError(reply.errorName()), reply.errorText(), QString()};
}

} // namespace korvane::os
