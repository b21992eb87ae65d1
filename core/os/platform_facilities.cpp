/*
 * Builds the platform facilities on one of two routes, chosen by the process-wide PrivilegeSeam.
 * On the helper route each privileged facility is a Helper adapter. On the direct route they are
 * the process's own Linux implementations, with the IKE dialer set up from the environment.
 * Autostart is LinuxAutostart on both routes.
 */
#include "os/platform_facilities.h"

#include "os/helper/helper_firewall.h"
#include "os/helper/helper_ike_dialer.h"
#include "os/helper/helper_openvpn_process.h"
#include "os/helper/helper_privileges.h"
#include "os/helper/helper_resolver_config.h"
#include "os/helper/helper_routes.h"
#include "os/helper/helper_watch.h"
#include "os/linux/charon_ike_dialer.h"
#include "os/linux/linux_autostart.h"
#include "os/linux/linux_firewall.h"
#include "os/linux/linux_openvpn_process.h"
#include "os/linux/linux_privileges.h"
#include "os/linux/linux_resolver_config.h"
#include "os/linux/linux_routes.h"

namespace korvane::os {

namespace {

PlatformFacilities throughHelper()
{
    PlatformFacilities facilities;
    facilities.autostart = std::make_unique<LinuxAutostart>();
    facilities.privileges = std::make_unique<HelperPrivileges>();
    facilities.routes = std::make_unique<HelperRoutes>();
    facilities.firewall = std::make_unique<HelperFirewall>();
    facilities.ikeDialer = std::make_unique<HelperIkeDialer>();
    facilities.resolverConfig = std::make_unique<HelperResolverConfig>();
    return facilities;
}

PlatformFacilities direct()
{
    PlatformFacilities facilities;
    facilities.autostart = std::make_unique<LinuxAutostart>();
    facilities.privileges = std::make_unique<LinuxPrivileges>();
    facilities.routes = std::make_unique<LinuxRoutes>();
    facilities.firewall = std::make_unique<LinuxFirewall>();
    facilities.ikeDialer =
        std::make_unique<CharonIkeDialer>(CharonDialerSettings::fromEnvironment());
    // On the helper route the resolver facility is always a HelperResolverConfig; here it is
    // whatever systemResolverConfig returns.
    facilities.resolverConfig = systemResolverConfig();
    return facilities;
}

} // namespace

PlatformFacilities PlatformFacilities::system()
{
    return PrivilegeSeam::process().facilities();
}

// The rights are asked once, at construction; later changes to them do not move the route.
PrivilegeSeam::PrivilegeSeam(Privileges& ownRights)
    : m_route(ownRights.isAdministrator() ? PrivilegeRoute::Direct : PrivilegeRoute::Helper)
{
}

PrivilegeSeam::PrivilegeSeam(PrivilegeRoute route) : m_route(route) {}

const PrivilegeSeam& PrivilegeSeam::process()
{
    // A function-local static: it is built once, thread-safely on the first call, from the rights
    // the process holds then, and it lasts for the process's life.
    static const PrivilegeSeam seam = [] {
        LinuxPrivileges own;
        return PrivilegeSeam(own);
    }();
    return seam;
}

PlatformFacilities PrivilegeSeam::facilities() const
{
    // Each call builds a fresh set of facilities; nothing is shared between calls.
    return m_route == PrivilegeRoute::Helper ? throughHelper() : direct();
}

std::unique_ptr<OpenVpnProcess> PrivilegeSeam::openVpnProcess(const QString& ownProgram,
                                                              const QString& recordPath) const
{
    // ownProgram and recordPath are used only on the direct route; the helper's client is built
    // without them.
    if (m_route == PrivilegeRoute::Helper)
        return std::make_unique<HelperOpenVpnProcess>();
    return std::make_unique<LinuxOpenVpnProcess>(ownProgram, recordPath);
}

std::unique_ptr<HelperWatch> PrivilegeSeam::helperDeparture() const
{
    if (m_route == PrivilegeRoute::Helper)
        return std::make_unique<HelperWatch>();
    // Null on the direct route, so callers must check before watching.
    return nullptr;
}

bool PrivilegeSeam::isAdministrator() const
{
    // On the direct route the rights are asked as they are now: a thread may have dropped them.
    if (m_route == PrivilegeRoute::Direct)
        return LinuxPrivileges().isAdministrator();
    // On the helper route a fresh HelperPrivileges is asked on each call.
    return HelperPrivileges().isAdministrator();
}

} // namespace korvane::os
