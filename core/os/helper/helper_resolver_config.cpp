/*
 * Forwards resolver changes to the helper over its client. The tunnel's servers go as address
 * strings, and the helper's reply supplies both the success flag and the error text handed back to
 * the caller.
 */
#include "helper_resolver_config.h"

namespace korvane::os {

HelperResolverConfig::HelperResolverConfig(HelperClient client) : m_client(std::move(client)) {}

bool HelperResolverConfig::useTunnelResolvers(const QString& device,
                                              const QList<QHostAddress>& servers, QString& error)
{
    QStringList addresses;
    for (const QHostAddress& server : servers)
        addresses << server.toString();
    const HelperReply reply = m_client.call(&ResolverProxy::UseTunnelResolvers, device, addresses);
    error = reply.errorText();
    return reply.ok();
}

bool HelperResolverConfig::restore(bool& changed, QString& error)
{
    const HelperReply reply = m_client.call(&ResolverProxy::RestoreResolvers);
    // Only an ok reply carries a bool, so changed stays false on any failure.
    changed = reply.ok() && reply.value<bool>();
    error = reply.errorText();
    // Without a helper no resolver of a helper's is in force.
    return reply.ok() || reply.helperMissing();
}

} // namespace korvane::os
