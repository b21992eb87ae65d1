/*
 * Each function forwards to the matching static check of ServerApi, so every page gets the same
 * answer during the run.
 */
#include "controllers/run_permissions.h"

#include "server_api.h"

namespace RunPermissions {

bool isIKEv2Allowed()
{
    return korvane::ServerApi::isIKEv2Allowed();
}

bool isOpenVpnAllowed()
{
    return korvane::ServerApi::isOpenVpnAllowed();
}

bool isKillswitchAllowed()
{
    return korvane::ServerApi::isKillswitchAllowed();
}

} // namespace RunPermissions
