#pragma once

#include "connection_chain.h"
#include "i_server_api.h"
#include "kill_switcher.h"
#include "platform_injector.h"
#include "settings.h"
#include "shared_types.h"
#include "vpn_server_selector.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class LogoutBroadcaster;

namespace korvane {

namespace os {
class HelperWatch;
}

class PathFollower;
class ServerApi;

/// The one object through which the desktop interface drives the VPN core. It owns the platform
/// holder, the settings, the server selector, the kill switcher and the connection chain, and
/// runs the sign-in sequences. Everything but storedFlagPicture belongs to the GUI thread.
class VpnManager : public QObject
{
    Q_OBJECT
public:
    /// Builds the core over the given service client, which must outlive the facade.
    explicit VpnManager(IServerApi& api);
    /// The same over the program's own service client; a token it refreshes is also stored in
    /// the settings, so the next start resumes with it.
    explicit VpnManager(ServerApi& api);
    /// The same over the given platform (tests hand in their own).
    VpnManager(IServerApi& api, std::unique_ptr<IPlatform> platform);
    /// The program's own service client with the connection chain's periods and limits given
    /// (tests and benchmarks shorten the keeper's period).
    VpnManager(ServerApi& api, const ConnectionChain::Timing& timing);
    ~VpnManager() override;
    VpnManager(const VpnManager&) = delete;
    VpnManager& operator=(const VpnManager&) = delete;

    IServerApi& getAPIService();
    ISettings& settings();
    IPlatform& platform();
    VpnServerSelector& vpnServers();
    KillSwitcher& killSwitcher();
    ConnectionChain& connection();
    LogoutBroadcaster& logoutBroadcaster();

    OperationResult loginByEmail(const QString& email, const QString& password);
    OperationResult loginByCode(const QString& code);
    /// Resumes the previous sign-in with the stored token; no login request is sent.
    bool tryAutoLoginOnRestart();

    void udpateIpInformation();
    OperationResult receiveIp();
    OperationResult receiveAccountInfo();

    bool isConnected();
    bool isProtected();
    QString isProtectedText();
    /// The public address for display: the translated "not determined" text when unknown.
    QString ipAdress();
    /// The public address the last lookup found; empty when it is unknown.
    QString knownIp() const;
    QString countryCode();
    /// The names of the country of the public address and of the current server's, in the
    /// interface's language where the locale data knows it, else as the service sent them.
    QString getCountryName();
    QString getLastConnectedCountryName();
    QString accountEmail();
    qint64 accountLeftDay();
    bool isAccountActive();

    /// Connects to the current server once the server list is there; a failed list fetch
    /// connects nothing and is returned as it is.
    OperationResult connect();
    OperationResult disconnect();
    bool isThereInternet() const;

    /// Sends the requests a start with a saved sign-in makes first (the list, the public
    /// address, the account, then the recommended list for that address) together, ahead of
    /// the calls that take their answers
    /// (startImagesLoading, then tryAutoLoginOnRestart); nothing without a saved sign-in.
    void sendStartRequestsAhead();
    /// Fetches the server list and every country's small flag into the service client's cache,
    /// over its kept connections, waiting at most FLAG_PREFETCH_LIMIT_MS for them.
    void startImagesLoading();
    QByteArray receiveFlagPicture(const QString& countryCode, FlagPictureSize size);
    /// The flag as it is at hand, without a request. The only operation that may be called
    /// from other threads.
    QByteArray storedFlagPicture(const QString& countryCode, FlagPictureSize size);
    /// Fetches the flag unless it is at hand and hands it to `done` from the event loop.
    void receiveFlagPictureAsync(const QString& countryCode, FlagPictureSize size,
                                 std::function<void(const QByteArray&)> done);

    bool killSwitchWasDisconnectingTheInternet();
    bool reestablishInternetConnection();
    bool isKillSwitch() const;
    /// Stores the kill-switch setting; a live tunnel's rules follow it at once.
    void setKillSwitch(bool on);
    /// Stores lockdown, the block while no tunnel is up. Switching it off is authorized as a
    /// connect is; false when that was refused, and then nothing changed.
    bool setBlockWhenDisconnected(bool on);
    /// Whether lockdown blocks the network now: it is on and no tunnel is up.
    bool isNetworkLockedDown();
    /// Stores whether the local network stays reachable while the network is blocked.
    void setAllowLocalNetwork(bool on);
    /// Who decides whether this user may lift a block; the helper's authorization by default.
    void setAuthorizer(std::function<bool()> authorize);
    bool isKillSwitchWasLastTime();
    void setKillSwitchFlag(bool on);
    void turnOnIsProgrammTermination();
    /// Begins the program's quit: stops watching the tunnel, so the quit is never taken for a
    /// break, and ends every wait in progress (a connect under way then fails at once). Nothing
    /// connects or cuts the network afterwards; disconnect still works.
    void beginQuit();

signals:
    void imageLoadingFinished();
    /// Lockdown or local-network sharing changed in the store; the firewall policy follows it.
    void protectionSettingsChanged();

private slots:
    void onServerWasChanged();

private:
    VpnManager(IServerApi& api, std::unique_ptr<IPlatform> platform,
               const ConnectionChain::Timing& timing);
    static constexpr int START_INTERNET_BEFORE_LOGIN_SEC = 30;
    static constexpr int REESTABLISH_INTERNET_SEC = 15;
    /// How long the start waits for the flags.
    static constexpr int FLAG_PREFETCH_LIMIT_MS = 8000;
    static constexpr int FLAG_POLL_MS = 10;
    /// The run's environment, with the servers of the list this facade holds.
    ConnectionChain::Environment chainEnvironment();

    void prefetchFlags(const QStringList& codes);
    QString displayedCountryName(const CountryInformation& country) const;
    OperationResult doSomethingBeforeLogin();
    OperationResult doSomethingAfterLogin(const LoginResult& result, const QString& email);
    OperationResult loginResultToOperationResult(const LoginResult& result);
    OperationResult tryRequestResultToOperationResult(const RequestResult& result);

    // Declaration order is construction order; destruction runs backwards, so the chain stops
    // its tunnel before the kill switcher gives the network back.
    IServerApi& api;
    PlatformInjector platformInjector;
    IPlatform& platform_;
    std::unique_ptr<Settings> settings_;
    VpnServerSelector serverSelector;
    IpGettingResult ipInfo;
    AccountInfoGettingResult accountInfo;
    KillSwitcher killSwitcher_;
    ConnectionChain connectionChain;
    bool isProgrammTermination = false;
    bool killSwitchWasLastTime = false;
    ServerApi* tokenRefreshSource = nullptr;
    std::function<bool()> authorize;
    /// When the helper leaves the bus, a connection it carried is over.
    std::unique_ptr<os::HelperWatch> helperWatch;
    /// Keeps the tunnel on the way out across sleep and changes of network.
    std::unique_ptr<PathFollower> pathFollower;
};

} // namespace korvane
