#pragma once

/// What this run of the program may use, as the service client keeps it for the whole process:
/// the program entry withdraws OpenVPN and the kill switch when it runs without administrator
/// rights. Pages read the permissions here rather than from the service client.
namespace RunPermissions {

bool isIKEv2Allowed();
bool isOpenVpnAllowed();
bool isKillswitchAllowed();

} // namespace RunPermissions
