#pragma once

#include "os/network_switch.h"

namespace korvane {
namespace os {

/// The cut as one nftables table of ours, `inet korvane_killswitch`, loaded in one transaction:
/// it drops all traffic in, out and through but loopback. Lifting the cut deletes that table.
/// No other table is read for decisions or changed, and no link is brought down.
class LinuxNetworkSwitch : public NetworkSwitch
{
public:
    SwitchResult cut() override;
    SwitchResult restore() override;
    bool isCut() override;
};

} // namespace os
} // namespace korvane
