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
    HelperClient m_client;
};

/// The switch result of a firewall call, made on this side from the helper's answer: Done or
/// NothingToDo by whether it changed anything, Failed with the helper's reason, Unavailable
/// (with the bus's or the helper's reason) when the helper cannot be asked, refuses, or cannot
/// reach nftables.
SwitchResult switchResult(const HelperReply& reply);
/// The result of a call that undoes a helper's act: as switchResult, but NothingToDo where
/// there is no helper.
SwitchResult undoResult(const HelperReply& reply);
/// The answer of a yes-or-no call; no when the helper cannot say (logged unless there is no
/// helper).
bool yesNo(const HelperReply& reply, const char* question);

} // namespace korvane::os
