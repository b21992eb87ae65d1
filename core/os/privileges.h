#pragma once

namespace korvane {
namespace os {

/// The program's rights over the network.
class Privileges
{
public:
    virtual ~Privileges() = default;

    /// Whether the program may change routes, links and the firewall.
    virtual bool isAdministrator() = 0;
};

} // namespace os
} // namespace korvane
