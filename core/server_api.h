#pragma once

#include "connection_pool.h"
#include "i_server_api.h"
#include "logout_broadcaster.h"
#include "service_addresses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QThreadPool>
#include <QUrl>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class QEventLoop;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace korvane {

class FlagStore;

/// Client of the subscriber service and the public-IP service. Every call is one synchronous
/// exchange in a local event loop bounded by the timeout; the result records carry the status.
/// The calls made on the thread that built the client share their connections.
class ServerApi : public IServerApi, public std::enable_shared_from_this<ServerApi>
{
public:
    /// Bound of every wait for a reply, in milliseconds.
    static constexpr int DEFAULT_TIMEOUT = 30000;
    /// A stored server list is served while it is younger than this, in milliseconds.
    static constexpr qint64 LIST_CACHE_LIFETIME_MS = 300000;
    /// receiveIp and isThereInternet serve a successful answer again while it is younger than
    /// this, in milliseconds: the start-up and a connect ask several times within a second, and
    /// the answer cannot change while the way out stays the same.
    static constexpr qint64 IP_REUSE_MS = 2000;
    /// An answer sent ahead (sendAhead) is taken within this many milliseconds of its arrival,
    /// or dropped.
    static constexpr qint64 AHEAD_KEEP_MS = 2000;
    /// Milliseconds on a clock that never goes back; used for the age of the stored lists.
    using MonotonicClock = std::function<qint64()>;

    ServerApi();
    explicit ServerApi(const ServiceAddresses& addresses);

    std::shared_ptr<IServerApi> clone() override;
    LoginResult loginByEmail(const QString& email, const QString& password) override;
    LoginResult loginByCode(const QString& code) override;
    IpGettingResult receiveIp() override;
    IpGettingResult receiveIpWithin(int timeoutMs) override;
    void networkPathChanged() override;
    LogoutBroadcaster& logoutBroadcaster() override;
    void receiveIpAsync(std::function<void(const IpGettingResult&)> callback) override;
    QString token() override;
    void setToken(const QString& token) override;
    AccountInfoGettingResult receiveAccountInfo() override;
    ServerListGettingResult receiveServerList() override;
    ServerListGettingResult receiveRecommendedServerList(const QString& ip) override;
    OpenVpnConfigGettingResult receiveOpenVpnConfig(const QString& url) override;
    LastVersionGettingResult receiveLastVersion() override;
    QByteArray receiveFlagPicture(const QString& countryCode, FlagPictureSize size) override;
    QByteArray storedFlagPicture(const QString& countryCode, FlagPictureSize size) override;
    void receiveFlagPictureAsync(const QString& countryCode, FlagPictureSize size,
                                 std::function<void(const QByteArray&)> done) override;
    void sendAhead(const QVector<Call>& calls) override;
    bool isThereInternet() override;

    /// Replaces the bound of the wait for each reply (DEFAULT_TIMEOUT unless set).
    void setTimeout(int milliseconds);
    /// Called with the new token after every successful refresh, so the owner can store it.
    void setTokenRefreshedHandler(std::function<void(const QString&)> handler);
    /// Keeps fetched flag pictures in the folder and serves them from there on later runs
    /// (none unless set). Set it before the first picture is asked for.
    void setFlagFolder(const QString& folder);

    /// Run permissions of this process, shared by every client; all true at start.
    static bool isKillswitchAllowed();
    static void setIsKillswitchAllowed(bool allowed);
    static bool isOpenVpnAllowed();
    static void setIsOpenVpnAllowed(bool allowed);
    static bool isL2tpAllowed();
    static void setIsL2tpAllowed(bool allowed);
    static bool isPptpAllowed();
    static void setIsPptpAllowed(bool allowed);
    static bool isIKEv2Allowed();
    static void setIsIKEv2Allowed(bool allowed);

    /// Replaces the clock of the list caches (a steady clock unless set); null restores it.
    static void setMonotonicClock(MonotonicClock clock);
    /// Forgets the stored server lists and flag pictures shared by every client.
    static void resetSharedCaches();

private:
    /// What one exchange brought back: the body (empty when nothing arrived) and HTTP status.
    struct Received
    {
        QByteArray body;
        int httpStatus = 0;
        /// False when the request was answered here without being sent (nobody signed in).
        bool sent = true;
    };
    /// One request to send.
    struct Outgoing
    {
        QUrl url;
        bool isGet = true;
        QJsonObject json;
        /// Asks for the bearer token; it is sent only to the services' own https origins.
        bool withToken = false;
        /// Asks the service now, never taking an answer sent ahead.
        bool fresh = false;
    };

    /// A request sent ahead of the call that takes its answer, on the client's own thread.
    struct Ahead
    {
        QUrl url;
        /// The token and the way out it was sent with: an answer of others is not taken.
        QString token;
        quint64 generation = 0;
        QPointer<QNetworkReply> reply;
        bool ended = false;
        Received got;
        qint64 endedAt = 0;
        /// The call waiting for the answer, if one is.
        QEventLoop* waiter = nullptr;
        /// What the answer starts as soon as it arrives, if anything.
        std::function<void(const Received&)> then;
    };
    /// A public-IP answer kept for receiveIp, with the moment and the way out it came from.
    struct RecentIp
    {
        IpGettingResult answer;
        qint64 at = 0;
        quint64 generation = 0;
        bool held = false;
    };

    Received request(const Outgoing& out, int timeoutMs);
    Received request(const Outgoing& out) { return request(out, timeout_); }
    Received exchange(const Outgoing& out, int timeoutMs);
    /// The request `call` would send now; none (an empty URL) when its answer is at hand.
    Outgoing aheadRequest(Call call);
    void sendAhead(const Outgoing& out);
    /// The recommended list's request goes as soon as the public-IP answer sent ahead arrives.
    void sendRecommendedAfterIp();
    /// The answer sent ahead for this request, if one may be taken; it is taken only once.
    std::shared_ptr<Ahead> takeAhead(const Outgoing& out);
    /// Drops the answers sent ahead that may no longer be taken.
    void dropStaleAhead();
    bool isStale(const Ahead& ahead) const;
    static Received awaitAhead(Ahead& ahead);
    void requestAsync(const Outgoing& out, bool mayRefresh, std::function<void(Received)> done);
    QNetworkReply* sendRequest(QNetworkAccessManager& manager, const Outgoing& out);
    void prepareRequest(const Outgoing& out, QNetworkRequest& request) const;
    void addToken(QNetworkRequest& request) const;
    static void watchReply(QNetworkReply* reply, int timeoutMs, std::function<void(Received)> done);
    static Received waitForReply(QNetworkReply* reply, int timeoutMs);
    static bool isTokenExpired(const QByteArray& body);
    bool refreshAfterExpiry(const Outgoing& out, const QByteArray& body);
    bool refreshToken();
    void handleLostSignIn();

    QUrl serviceUrl(const QString& path, const QString& scope = QString()) const;
    bool sendsToken(const Outgoing& out) const;
    bool lacksToken(const Outgoing& out) const;
    static Received notSignedIn(const Outgoing& out);
    LoginResult login(const QUrl& url, const QJsonObject& json);
    Outgoing ipRequest() const;
    static IpGettingResult parseIpReply(const Received& got);
    IpGettingResult askIp(int timeoutMs, bool fresh);
    bool recentIp(IpGettingResult& answer);
    void rememberIp(const IpGettingResult& answer, quint64 generation);
    ServerListGettingResult receiveList(bool recommended, const QUrl& url);
    Outgoing accountRequest() const;
    Outgoing serverListRequest() const;
    Outgoing recommendedListRequest(const QString& ip) const;
    /// The account as kept from an earlier request, while it is usable as it is.
    bool accountAtHand(AccountInfoGettingResult& account) const;
    static bool listAtHand(bool recommended, ServerListGettingResult& list);
    /// The address of the country's flag; empty for a code that is not two or three letters.
    QUrl flagUrl(const QString& countryCode, FlagPictureSize size) const;
    /// Whether the flag's file is written before the call returns or on a pool thread.
    enum class StoreWrite
    {
        Now,
        InBackground
    };
    /// The fetched picture once it is kept in memory and (now or soon) on disk; empty unless it
    /// is a whole PNG that came with HTTP 200.
    QByteArray keepFlagPicture(const QUrl& url, const Received& got, StoreWrite write);
    void parseServersListJson(const QJsonArray& items, const AccountInfoGettingResult& account,
                              ServerListGettingResult& result) const;

    ServiceAddresses addresses_;
    QSslConfiguration tls_;
    std::atomic<int> timeout_{DEFAULT_TIMEOUT};
    QString token_;
    /// Set when a refresh failed: no further refresh until the next sign-in or new token.
    bool signInLost_ = false;
    std::function<void(const QString&)> tokenRefreshed_;
    std::pair<bool, AccountInfoGettingResult> accountCache_;
    std::shared_ptr<LogoutBroadcaster> logoutBroadcaster_;
    std::shared_ptr<const FlagStore> flagStore_;
    ConnectionPool connections_;
    std::vector<std::shared_ptr<Ahead>> ahead_;
    std::mutex recentIpLock_;
    RecentIp recentIp_;
    /// When the reachability probe last got an answer, and over which way out; the probe's
    /// answer is served again as receiveIp's is.
    static constexpr quint64 NO_GENERATION = ~quint64(0);
    qint64 reachableAt_ = 0;
    quint64 reachableGeneration_ = NO_GENERATION;
    /// Writes the flags fetched for the window; the client waits for them when it goes, so no
    /// write outlives the folder's owner.
    QThreadPool flagWriters_;
    /// Expires with the client, so a late asynchronous reply does not reach it.
    std::shared_ptr<char> alive_ = std::make_shared<char>();

    static std::atomic<bool> isKillswitchAllowed_;
    static std::atomic<bool> isOpenVpnAllowed_;
    static std::atomic<bool> isL2tpAllowed_;
    static std::atomic<bool> isPptpAllowed_;
    static std::atomic<bool> isIKEv2Allowed_;
};

/// TLS 1.2 or later with full verification of the services' certificates; KORVANE_EXTRA_CA adds
/// trusted authorities.
QSslConfiguration serviceTlsConfiguration();
/// Starts the slow part of that (the TLS library, the system's authorities) on a thread of its
/// own, so that it goes on beside the program's start.
void prepareServiceTls();

/// The status rule: an empty body is code 2 "No Internet", a body that is not a JSON object
/// is code 4 (its text as the message unless the reply may carry secrets); true when parsed.
bool tryParseJson(const QByteArray& body, QJsonDocument& document, RequestResult& result,
                  bool echoBody = true);
/// An object with "error" or "message" is code 1 with the "message" text; else code 0. The
/// error is logged as the service's unless `fromService` is false (a refusal made here).
bool parseResponseStatus(const QJsonObject& object, RequestResult& result, bool fromService = true);
/// Reads an "ends_at" object ("date" with a six-digit fraction, IANA "timezone"); the clock
/// time is taken as written in that zone. Invalid when either part cannot be read.
QDateTime extractAccountEndTime(const QJsonObject& endsAt);

} // namespace korvane
