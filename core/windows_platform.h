#pragma once

#include "i_platform.h"
#include "os/platform_facilities.h"
#include "os/tcp_table.h"

#include <QHostAddress>
#include <QMutex>
#include <QVector>
#include <memory>

namespace korvane {

/// The tunnel adapter found by its friendly name; a zero `ipv4Index` means none was found.
struct AdapterInfo
{
    quint32 ipv4Index = 0;
    quint32 ipv6Index = 0;
    QVector<QHostAddress> addresses;
};

/// The platform the core runs on: start-up entry, dial-up tunnels, tunnel routes, the network
/// switch of the kill switch and rights. No operation throws.
class WindowsPlatform : public IPlatform
{
public:
    WindowsPlatform();
    explicit WindowsPlatform(os::PlatformFacilities facilities);
    ~WindowsPlatform() override;

    bool isRunOnStart() override;
    void setRunOnStart(bool on) override;
    bool pptpSupports() override;
    bool l2tpSupports() override;
    bool isPptpAsync() override;
    bool isL2tpAsync() override;
    OperationResult disconnect() override;
    OperationResult connectPptp(const QString& host, const QString& user,
                                const QString& password) override;
    OperationResult connectL2tp(const QString& host, const QString& user, const QString& password,
                                const QString& sharedKey) override;
    OperationResult connectIKEv2(const QString& host, const QString& user, const QString& password,
                                 bool notAdmin) override;
    OperationResult turnOffInternet() override;
    OperationResult turnOnInternet(bool& changed) override;
    bool haveDisabledNetDevicesByKillSwitch() override;
    bool turnOnNetDevices() override;
    TunnelResolvers dialUpResolvers() override;
    bool useTunnelResolvers(const TunnelResolvers& resolvers) override;
    bool restoreResolvers(bool& changed) override;
    bool keepTunnelResolvers(bool& rewritten) override;
    os::SwitchResult guardTunnel(const os::FirewallPolicy& policy) override;
    os::SwitchResult unguardTunnel() override;
    bool isTunnelGuarded() override;
    os::SwitchResult setProtection(bool lockdown, bool allowLan) override;

    /// Finds the adapter whose friendly name is exactly `friendlyName`.
    AdapterInfo getAdapterInfo(const QString& friendlyName);
    /// Lays 0.0.0.0/1 and 128.0.0.0/1 through the adapter; true when both are in place.
    bool AddIpv4RoutesToAdapter(const AdapterInfo& adapter);
    /// Lays ::/1 and 8000::/1 through the adapter; true when both are in place.
    bool AddIpv6RoutesToAdapter(const AdapterInfo& adapter);
    /// Removes the routes laid through the tunnel, as it goes down; true when none is left.
    bool deleteTunnelRoutes();
    /// Removes the split routes through `adapter` (the program's dial-up adapter), also those
    /// a killed run laid.
    void deleteLeftoverSplitRoutes(const AdapterInfo& adapter);
    /// Writes the main routing table to the debug log.
    void printRoutes();

    /// Whether the program may change routes, links and the firewall: it holds the rights
    /// itself, or the helper answers and authorizes this user.
    static bool isRunningAsAdministrator();
    /// Whether a TCP socket listens on the remote-desktop port on this machine.
    static bool IsRdpListening();
    static bool IsRdpListening(os::TcpTable& table);

private:
    OperationResult forceDisconnect();
    OperationResult forceConnectPptp(const QString& host, const QString& user,
                                     const QString& password);
    OperationResult forceConnectL2tp(const QString& host, const QString& user,
                                     const QString& password, const QString& sharedKey);
    OperationResult forceConnectIKEv2(const QString& host, const QString& user,
                                      const QString& password, bool notAdmin);
    /// Writes the entry anew before a dial; a failed write is only logged.
    void createvpn(const QString& entryName, const QString& host, const QString& user,
                   const QString& password, const QString& sharedKey, os::DialUpKind vpn_type,
                   bool notAdmin);
    /// Dials the entry, blocking until the dial ends; true when connected.
    bool dialUp(const QString& entryName, const QString& user, const QString& password);
    /// Writes a PPTP or L2TP entry a second time with its key and dials it; true when connected.
    bool connectVpn(const QString& host, const QString& entryName, const QString& user,
                    const QString& password, const QString& sharedKey, os::DialUpKind vpn_type);
    OperationResult forceTurnOffInternet();
    OperationResult forceTurnOnInternet(bool& changed);
    OperationResult enableOrDisableConnections(bool enable, bool& changed);
    /// Puts the tunnel's policy, the cut over it and the protection settings in force as one
    /// policy.
    os::FirewallResult enforce();
    /// Learns, before the first pass, what an earlier run left in force, changing none of it.
    void learn();
    bool addRoutePair(const AdapterInfo& adapter, QAbstractSocket::NetworkLayerProtocol family);
    bool AddRoute(const os::RouteRow& row);
    bool DeleteRoute(const os::RouteRow& row);
    bool routeExists(const os::RouteRow& row);

    os::PlatformFacilities m_os;
    /// The tunnel's part of the firewall policy; Disconnected when no tunnel needs rules.
    os::FirewallPolicy m_tunnelPolicy;
    /// The kill switch's cut, over whatever the tunnel's policy says.
    bool m_cut = false;
    bool m_lockdown = false;
    bool m_allowLan = false;
    /// The state of the rules in force as the last pass left them; none when no rules of ours
    /// are, and unknown (false) before the first pass.
    bool m_inForceKnown = false;
    std::optional<os::TunnelState> m_inForce;
    /// Routes laid through the tunnel, removed when it goes down; filled on the dialling thread.
    QMutex m_tunnelRoutesMutex;
    QVector<os::RouteRow> m_tunnelRoutes;
    /// What the last successful dial reported; written on the dialling thread.
    QMutex m_dialUpResolversMutex;
    TunnelResolvers m_dialUpResolvers;
};

} // namespace korvane
