#pragma once

#include "os/autostart.h"
#include "os/firewall.h"
#include "os/ike_dialer.h"
#include "os/privileges.h"
#include "os/resolver_config.h"
#include "os/routes.h"

#include <QString>
#include <memory>

namespace korvane::os {

class HelperWatch;
class OpenVpnProcess;

/// Who carries out the program's privileged acts.
enum class PrivilegeRoute
{
    /// `korvane-helper` on the system bus, for a process without network rights of its own.
    Helper,
    /// This process: it holds the network rights itself (as tests do that run as root in a
    /// namespace of their own).
    Direct,
};

/// The system facilities the platform works through; tests hand in fakes.
struct PlatformFacilities
{
    std::unique_ptr<Autostart> autostart;
    std::unique_ptr<Privileges> privileges;
    std::unique_ptr<Routes> routes;
    /// The kill switch's cut and the tunnel's rules, one policy at a time.
    std::unique_ptr<Firewall> firewall;
    std::unique_ptr<IIkeDialer> ikeDialer;
    /// May be null (a test's): then the tunnel's resolvers are not set.
    std::unique_ptr<ResolverConfig> resolverConfig;

    /// The facilities on the route this process's seam decided.
    static PlatformFacilities system();
};

/// The one place that decides whether the privileged acts go through the helper or are this
/// process's own, and hands out every facility on that route. The process's seam decides once,
/// at its first use, and holds for the process's life: a program never mixes the two.
class PrivilegeSeam
{
public:
    /// The helper's route, unless `ownRights` says this process holds the network rights.
    explicit PrivilegeSeam(Privileges& ownRights);
    explicit PrivilegeSeam(PrivilegeRoute route);

    /// This process's seam.
    static const PrivilegeSeam& process();

    PrivilegeRoute route() const { return m_route; }
    /// Every privileged act through the helper, or this process's own Linux facilities;
    /// adapters, routes and the start-up entry are read here either way.
    PlatformFacilities facilities() const;
    /// The OpenVPN client: the helper's, or our own child running `ownProgram` and recording
    /// itself at `recordPath`.
    std::unique_ptr<OpenVpnProcess> openVpnProcess(const QString& ownProgram,
                                                   const QString& recordPath) const;
    /// Tells when the helper leaves the bus, taking its tunnel with it; null on the direct
    /// route, where no tunnel is the helper's.
    std::unique_ptr<HelperWatch> helperDeparture() const;
    /// Whether the program may change routes, links and the firewall: on the direct route it
    /// holds the rights itself, on the helper's the helper answers and authorizes this user.
    /// Asked anew each time.
    bool isAdministrator() const;

private:
    PrivilegeRoute m_route;
};

} // namespace korvane::os
