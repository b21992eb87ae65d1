#pragma once

#include "helper_client.h"
#include "os/network_switch.h"

namespace korvane::os {

/// The network switch, worked by the helper.
class HelperNetworkSwitch : public NetworkSwitch
{
public:
    explicit HelperNetworkSwitch(HelperClient client = {});

    /// Unavailable (with the bus's or the helper's reason) when the helper cannot be asked.
    SwitchResult cut() override;
    SwitchResult restore() override;
    /// False when the helper cannot say; the failure is logged.
    bool isCut() override;

private:
    SwitchResult pass(const QString& method);

    HelperClient m_client;
};

} // namespace korvane::os
