#pragma once

#include "os/network_guard.h"

#include <QByteArray>

namespace korvane {
namespace os {

/// The guard as one nftables table of ours, `inet korvane_guard`, beside the cut's table and
/// loaded the same way: in one transaction that replaces the table whole. Its chains only
/// drop; what they let pass, the cut's table (when in place) still judges.
class LinuxNetworkGuard : public NetworkGuard
{
public:
    SwitchResult apply(const GuardPolicy& policy) override;
    SwitchResult lift() override;
    bool isInPlace() override;

    /// The transaction that puts `policy` in place.
    static QByteArray ruleset(const GuardPolicy& policy);
};

} // namespace os
} // namespace korvane
