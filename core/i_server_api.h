#pragma once

#include "shared_types.h"

#include <QByteArray>
#include <QVector>
#include <functional>
#include <memory>

class LogoutBroadcaster;

/// The subscriber service and the public-IP service, as the core and the interface see them.
/// Every call is synchronous and reports its status in a RequestResult-based record.
class IServerApi
{
public:
    /// The calls whose requests may be sent ahead of them (see sendAhead).
    enum class Call
    {
        AccountInfo,
        Ip,
        ServerList,
        /// The recommended list for the public address: at once when it is at hand, else as
        /// soon as the answer of an Ip sent ahead arrives.
        RecommendedList
    };

    virtual ~IServerApi() = default;

    virtual std::shared_ptr<IServerApi> clone() = 0;
    virtual LoginResult loginByEmail(const QString& email, const QString& password) = 0;
    virtual LoginResult loginByCode(const QString& code) = 0;
    /// The public address. A successful answer of the last moments may be served again, as
    /// long as the way out has not changed since (see networkPathChanged).
    virtual IpGettingResult receiveIp() = 0;
    /// Asks the public-IP service every time, with its wait bounded by `timeoutMs` instead of
    /// the client's own bound: the checks that watch a tunnel.
    virtual IpGettingResult receiveIpWithin(int timeoutMs) = 0;
    /// The way out changed (a tunnel came up or went down, the network was cut or given back):
    /// no connection opened before is used again, and no earlier answer is served again.
    virtual void networkPathChanged() = 0;
    virtual LogoutBroadcaster& logoutBroadcaster() = 0;
    virtual void receiveIpAsync(std::function<void(const IpGettingResult&)> callback) = 0;
    virtual QString token() = 0;
    virtual void setToken(const QString& token) = 0;
    virtual AccountInfoGettingResult receiveAccountInfo() = 0;
    virtual ServerListGettingResult receiveServerList() = 0;
    virtual ServerListGettingResult receiveRecommendedServerList(const QString& ip) = 0;
    virtual OpenVpnConfigGettingResult receiveOpenVpnConfig(const QString& url) = 0;
    virtual LastVersionGettingResult receiveLastVersion() = 0;
    virtual QByteArray receiveFlagPicture(const QString& countryCode, FlagPictureSize size) = 0;
    /// The flag as it is at hand, in memory or on disk, without a request; empty when it is not.
    /// Any thread may ask.
    virtual QByteArray storedFlagPicture(const QString& countryCode, FlagPictureSize size) = 0;
    /// Fetches the flag over the connections the client keeps, unless it is at hand, and hands
    /// it to `done` from the event loop (empty when it could not be had). On the client's own
    /// thread; `done` is not called once the client is gone.
    virtual void receiveFlagPictureAsync(const QString& countryCode, FlagPictureSize size,
                                         std::function<void(const QByteArray&)> done) = 0;
    /// Sends the requests of the given calls now, all together over the kept connections, so
    /// that those calls, made next on this thread, take the answers as they come instead of
    /// asking one after another. A call whose answer is at hand sends nothing; an answer nobody
    /// takes soon, or that belongs to another token or way out, is dropped unused.
    virtual void sendAhead(const QVector<Call>& calls) = 0;
    /// True when any reply bytes of the reachability probe arrive in time.
    virtual bool isThereInternet() = 0;
};
