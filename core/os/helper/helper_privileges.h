#pragma once

#include "helper_client.h"
#include "os/privileges.h"

namespace korvane::os {

/// Rights over the network as the helper grants them: the helper answers and authorizes this
/// user.
class HelperPrivileges : public Privileges
{
public:
    explicit HelperPrivileges(HelperClient client = {});

    /// One authorization probe; false (and the reason logged) when the helper is missing or
    /// polkit refuses this user.
    bool isAdministrator() override;

private:
    HelperClient m_client;
};

} // namespace korvane::os
