#pragma once

namespace korvane {
namespace os {

/// The process's rights over the network, and the way to gain them.
class Privileges
{
public:
    virtual ~Privileges() = default;

    /// Whether this process may change routes, links and the firewall.
    virtual bool isAdministrator() = 0;
    /// Runs an elevated copy of this program after the user agreed; false when the user declined
    /// or the copy could not start.
    virtual bool runElevatedCopy() = 0;
};

} // namespace os
} // namespace korvane
