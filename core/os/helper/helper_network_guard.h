#pragma once

#include "helper_client.h"
#include "os/network_guard.h"

namespace korvane::os {

/// The tunnel's rules, laid and lifted by the helper.
class HelperNetworkGuard : public NetworkGuard
{
public:
    explicit HelperNetworkGuard(HelperClient client = {});

    /// Unavailable (with the bus's or the helper's reason) when the helper cannot be asked.
    SwitchResult apply(const GuardPolicy& policy) override;
    SwitchResult lift() override;
    /// False when the helper cannot say; the failure is logged.
    bool isInPlace() override;

private:
    HelperClient m_client;
};

} // namespace korvane::os
