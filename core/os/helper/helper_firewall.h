#pragma once

#include "helper_client.h"
#include "os/firewall.h"

namespace korvane::os {

/// The firewall, put in force by the helper.
class HelperFirewall : public Firewall
{
public:
    explicit HelperFirewall(HelperClient client = {});

    /// Unavailable (with the bus's or the helper's reason) when the helper cannot be asked, but
    /// NothingToDo where there is no helper and the policy only lifts rules or asks what is in
    /// force.
    FirewallResult apply(const FirewallPolicy& policy) override;
    /// As apply, but NothingToDo where there is no helper: nothing of a helper's is in force.
    FirewallResult reset() override;

private:
    HelperClient m_client;
};

} // namespace korvane::os
