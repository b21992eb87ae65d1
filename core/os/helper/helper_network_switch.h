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

/// A call whose answer is a switch result; Unavailable, with the reason, when the helper cannot
/// be asked or refuses.
SwitchResult switchCall(const HelperClient& client, const QString& method,
                        const QVariantList& arguments = {});
/// A call that undoes a helper's act: as switchCall, but NothingToDo where there is no helper.
SwitchResult undoCall(const HelperClient& client, const QString& method);
/// A call whose answer is yes or no; no when the helper cannot say (logged unless there is no
/// helper).
bool yesNoCall(const HelperClient& client, const QString& method);

} // namespace korvane::os
