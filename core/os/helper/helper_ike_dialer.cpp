#include "helper_ike_dialer.h"

namespace korvane::os {

HelperIkeDialer::HelperIkeDialer(HelperClient client) : m_client(std::move(client)) {}

DialUpResult HelperIkeDialer::writeEntry(const QString& entryName, DialUpKind kind,
                                         const QString& host, const QString& user)
{
    return ask(helper::method::IkeWriteEntry, {entryName, qint32(kind), host, user},
               m_timeouts.commandMs);
}

DialUpResult HelperIkeDialer::storeSharedKey(const QString&, const QString&)
{
    return {DialUpError::Unsupported, QStringLiteral("no dial-up kind with a shared key here"),
            QString()};
}

DialUpResult HelperIkeDialer::dial(const QString& entryName, const QString& user,
                                   const QString& password)
{
    return ask(helper::method::IkeDial, {entryName, user, password}, m_timeouts.dialMs);
}

bool HelperIkeDialer::isConnected(const QString& entryName)
{
    const HelperReply reply =
        m_client.call(helper::method::IkeIsConnected, {entryName}, m_timeouts.commandMs);
    return reply.ok() && reply.value<bool>();
}

DialUpResult HelperIkeDialer::hangUp(const QString& entryName)
{
    return ask(helper::method::IkeHangUp, {entryName}, m_timeouts.commandMs);
}

DialUpResult HelperIkeDialer::deleteEntry(const QString& entryName)
{
    return ask(helper::method::IkeDeleteEntry, {entryName}, m_timeouts.commandMs);
}

DialUpResult HelperIkeDialer::ask(const QString& method, const QVariantList& arguments,
                                  int timeoutMs)
{
    const HelperReply reply = m_client.call(method, arguments, timeoutMs);
    if (reply.ok())
        return reply.value<DialUpResult>();
    const DialUpError error =
        reply.refused() ? DialUpError::InvalidInput : DialUpError::DaemonUnavailable;
    return {error, reply.errorText(), QString()};
}

} // namespace korvane::os
