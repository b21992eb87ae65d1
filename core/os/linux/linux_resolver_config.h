#pragma once

#include "os/resolver_config.h"
#include "resolv_conf_file.h"

#include <QDBusConnection>
#include <memory>

namespace korvane {
namespace os {

/// The resolver configuration of a system: on systemd-resolved's links where resolved answers
/// the system's lookups (it runs, and /etc/resolv.conf sends the C library to it), otherwise
/// in /etc/resolv.conf itself. `restore` undoes either, whichever an earlier run used.
std::unique_ptr<ResolverConfig> makeResolverConfig(const ResolvConfPaths& paths,
                                                   const QDBusConnection& bus);

/// The resolver configuration of the system the program runs on (the system bus, the paths
/// from ResolvConfPaths::fromEnvironment()).
std::unique_ptr<ResolverConfig> systemResolverConfig();

} // namespace os
} // namespace korvane
