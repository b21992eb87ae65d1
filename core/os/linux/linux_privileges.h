#pragma once

#include "os/privileges.h"

namespace korvane {
namespace os {

/// Rights as CAP_NET_ADMIN in this process's effective set.
class LinuxPrivileges : public Privileges
{
public:
    bool isAdministrator() override;
};

} // namespace os
} // namespace korvane
