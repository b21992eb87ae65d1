#pragma once

#include "os/firewall.h"
#include "shared_types.h"
#include "tunnel_resolvers.h"

namespace korvane {

/// Everything the core asks of the operating system. No operation throws: failures come back
/// as values carrying an already translated text.
class IPlatform
{
public:
    virtual ~IPlatform() = default;

    /// Whether the program starts with the user's session.
    virtual bool isRunOnStart() = 0;
    virtual void setRunOnStart(bool on) = 0;
    virtual bool pptpSupports() = 0;
    virtual bool l2tpSupports() = 0;
    virtual bool isPptpAsync() = 0;
    virtual bool isL2tpAsync() = 0;
    /// Hangs up the program's dial-up connection and removes its entries.
    virtual OperationResult disconnect() = 0;
    virtual OperationResult connectPptp(const QString& host, const QString& user,
                                        const QString& password) = 0;
    virtual OperationResult connectL2tp(const QString& host, const QString& user,
                                        const QString& password, const QString& sharedKey) = 0;
    /// Dials IKEv2 synchronously; elevated runs also get the split routes through the tunnel.
    virtual OperationResult connectIKEv2(const QString& host, const QString& user,
                                         const QString& password, bool notAdmin) = 0;
    /// Cuts the machine's network (kill switch) and remembers that it did.
    virtual OperationResult turnOffInternet() = 0;
    /// Restores what turnOffInternet cut; `changed` tells whether anything was restored.
    virtual OperationResult turnOnInternet(bool& changed) = 0;
    virtual bool haveDisabledNetDevicesByKillSwitch() = 0;
    virtual bool turnOnNetDevices() = 0;
    /// The device and the DNS servers of the dial-up tunnel that came up last.
    virtual TunnelResolvers dialUpResolvers() = 0;
    /// Makes the tunnel's DNS servers the machine's only resolvers while it is up; false (and
    /// logged) when they could not be set.
    virtual bool useTunnelResolvers(const TunnelResolvers& resolvers) = 0;
    /// Puts back the resolver configuration that useTunnelResolvers replaced, in this run or in
    /// one that was killed; `changed` tells whether there was one. False (logged) on failure.
    virtual bool restoreResolvers(bool& changed) = 0;
    /// Puts the tunnel's resolvers back when something else rewrote the configuration while
    /// they were in force, keeping what it wrote for restoreResolvers; `rewritten` tells.
    virtual bool keepTunnelResolvers(bool& rewritten) = 0;
    /// Makes `policy` (the tunnel's state and what may pass in it) the tunnel's part of the
    /// firewall policy, replacing the one in force; a cut and the protection settings hold over
    /// it.
    virtual os::SwitchResult guardTunnel(const os::FirewallPolicy& policy) = 0;
    /// Back to the disconnected state's policy, also over rules a run that ended without
    /// lifting them left.
    virtual os::SwitchResult unguardTunnel() = 0;
    /// Whether rules for a tunnel (connecting, connected, re-establishing) are known in force.
    virtual bool isTunnelGuarded() = 0;
    /// Lockdown and local-network sharing, held in every state from now on. Put in force at once
    /// once anything of the firewall is known; before that, with the first pass.
    virtual os::SwitchResult setProtection(bool lockdown, bool allowLan) = 0;
};

} // namespace korvane
