#pragma once

#include "helper_client.h"
#include "os/resolver_config.h"

namespace korvane::os {

/// The machine's resolvers, set and put back by the helper, which keeps the original where a
/// crash of either side cannot lose it. The helper itself puts the tunnel's back when something
/// else rewrites the configuration meanwhile, so there is nothing to keep from this side.
class HelperResolverConfig : public ResolverConfig
{
public:
    explicit HelperResolverConfig(HelperClient client = {});

    /// False with the bus's or the helper's reason when the helper cannot be asked or refuses.
    bool useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                            QString& error) override;
    bool restore(bool& changed, QString& error) override;

private:
    HelperClient m_client;
};

} // namespace korvane::os
