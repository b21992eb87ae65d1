#pragma once

// Stand-ins for the service client, the settings and the platform, as the connection machinery
// sees them: scripted answers and a record of the calls.

#include "event_wait.h"
#include "i_platform.h"
#include "i_server_api.h"
#include "i_settings.h"
#include "logout_broadcaster.h"

#include <QFile>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

class FakeServerApi : public IServerApi
{
public:
    /// Answers of receiveIp, taken in turn; when none is left, `ip` answers.
    QList<IpGettingResult> ipQueue;
    IpGettingResult ip = protectedIp();
    int ipDelayMs = 0;
    int ipCalls = 0;
    int ipInFlight = 0;
    int ipMostInFlight = 0;
    std::function<void()> onReceiveIp;
    bool internet = true;
    int internetCalls = 0;
    /// Runs at each reachability probe, before it is answered.
    std::function<void()> onInternetCheck;
    AccountInfoGettingResult account;
    ServerListGettingResult serverList;
    ServerListGettingResult recommendedList;
    QString recommendedIp;
    LogoutBroadcaster broadcaster;

    static IpGettingResult ipResult(int code, bool isProtected)
    {
        IpGettingResult r;
        r.code = code;
        r.isProtected = isProtected;
        return r;
    }
    static IpGettingResult protectedIp() { return ipResult(0, true); }

    std::shared_ptr<IServerApi> clone() override { return nullptr; }
    LoginResult loginByEmail(const QString&, const QString&) override { return {}; }
    LoginResult loginByCode(const QString&) override { return {}; }
    IpGettingResult receiveIp() override
    {
        lastIpBoundMs = 0;
        ++ipCalls;
        if (onReceiveIp)
            onReceiveIp();
        const IpGettingResult answer = ipQueue.isEmpty() ? ip : ipQueue.takeFirst();
        ipMostInFlight = qMax(ipMostInFlight, ++ipInFlight);
        if (ipDelayMs > 0)
            korvane::EventWait().run(ipDelayMs); // the real lookup runs a local event loop too
        --ipInFlight;
        return answer;
    }
    /// The bound of the last receiveIpWithin; 0 when the last lookup was unbounded.
    int lastIpBoundMs = 0;
    IpGettingResult receiveIpWithin(int timeoutMs) override
    {
        const IpGettingResult answer = receiveIp();
        lastIpBoundMs = timeoutMs;
        return answer;
    }
    LogoutBroadcaster& logoutBroadcaster() override { return broadcaster; }
    void receiveIpAsync(std::function<void(const IpGettingResult&)> callback) override
    {
        callback(receiveIp());
    }
    int pathChanges = 0;
    std::function<void()> onPathChanged;
    void networkPathChanged() override
    {
        ++pathChanges;
        if (onPathChanged)
            onPathChanged();
    }
    QString token() override { return {}; }
    void setToken(const QString&) override {}
    AccountInfoGettingResult receiveAccountInfo() override { return account; }
    ServerListGettingResult receiveServerList() override { return serverList; }
    ServerListGettingResult receiveRecommendedServerList(const QString& address) override
    {
        recommendedIp = address;
        return recommendedList;
    }
    OpenVpnConfigGettingResult receiveOpenVpnConfig(const QString&) override { return {}; }
    LastVersionGettingResult receiveLastVersion() override { return {}; }
    QByteArray receiveFlagPicture(const QString&, FlagPictureSize) override { return {}; }
    QByteArray storedFlagPicture(const QString&, FlagPictureSize) override { return {}; }
    void receiveFlagPictureAsync(const QString&, FlagPictureSize,
                                 std::function<void(const QByteArray&)> done) override
    {
        done(QByteArray());
    }
    /// The calls asked for ahead, in order; the answers above serve them as they are.
    QVector<Call> sentAhead;
    void sendAhead(const QVector<Call>& calls) override { sentAhead += calls; }
    bool isThereInternet() override
    {
        ++internetCalls;
        if (onInternetCheck)
            onInternetCheck();
        return internet;
    }
};

class FakeSettings : public korvane::ISettings
{
public:
    QString server;
    int serverNameWrites = 0;
    bool autoLocation = false;
    bool killSwitch = false;
    bool blockWhenDisconnected = false;
    bool allowLocalNetwork = false;
    QFlags<ProtocolType> protocols = ALL_PROTOCOLS;

    QString serverName() override { return server; }
    void setServerName(const QString& name) override
    {
        server = name;
        ++serverNameWrites;
    }
    bool isAutoConnection() override { return false; }
    void setAutoConnection(bool) override {}
    bool isAutoLocation() override { return autoLocation; }
    void setAutoLocation(bool on) override { autoLocation = on; }
    bool isKillSwitch() override { return killSwitch; }
    void setKillSwitch(bool on) override { killSwitch = on; }
    bool isBlockWhenDisconnected() override { return blockWhenDisconnected; }
    void setBlockWhenDisconnected(bool on) override { blockWhenDisconnected = on; }
    bool isAllowLocalNetwork() override { return allowLocalNetwork; }
    void setAllowLocalNetwork(bool on) override { allowLocalNetwork = on; }
    bool isFirstRun() override { return false; }
    void setIsFirstRun(bool) override {}
    QFlags<ProtocolType> protocolTypes() override { return protocols; }
    void setProtocolTypes(QFlags<ProtocolType> types) override { protocols = types; }
    void setToken(const QString&) override {}
    QString token() override { return {}; }
    QString getEmail() override { return {}; }
    void setEmail(const QString&) override {}
    QString getSelectedLanguage() override { return {}; }
    void setSelectedLanguage(const QString&) override {}
};

/// Records every call in `calls` (IKEv2 dials arrive from a pool thread, hence the lock) and,
/// when `sharedLog` names a file, appends "IKEv2" to it on every dial (and "IKEv2-end" when a
/// dial returns, with `logDialEnd`). `tunnels` counts the IKEv2 tunnels up: a successful dial adds
/// one, a successful disconnect takes all down.
class FakePlatform : public korvane::IPlatform
{
public:
    OperationResult ikev2Result;
    int ikev2DelayMs = 0;
    /// With a delay: a disconnect during the dial ends it early (with ikev2Result all the same).
    bool hangUpEndsDial = false;
    /// Whether the last dial was ended early (a disconnect, releaseDial()) rather than by its
    /// delay.
    std::atomic<bool> dialEndedEarly{false};
    bool logDialEnd = false;
    OperationResult disconnectResult;
    std::atomic<int> tunnels{0};
    OperationResult turnOnResult;
    OperationResult turnOffResult;
    bool turnOnChanges = false;
    bool disabledDevices = false;
    QString sharedLog;

    /// Ends a delayed dial now, whether or not it has started yet.
    void releaseDial()
    {
        std::lock_guard<std::mutex> lock(mutex);
        dialReleased = true;
        hangUpSeen.notify_all();
    }
    QStringList takeCalls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList taken = calls;
        calls.clear();
        return taken;
    }
    int count(const QString& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.count(call);
    }
    QStringList callsSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    bool isRunOnStart() override { return false; }
    void setRunOnStart(bool) override {}
    bool pptpSupports() override { return true; }
    bool l2tpSupports() override { return true; }
    bool isPptpAsync() override { return true; }
    bool isL2tpAsync() override { return true; }
    OperationResult disconnect() override
    {
        record(QStringLiteral("disconnect"));
        std::lock_guard<std::mutex> lock(mutex);
        hungUp = true;
        hangUpSeen.notify_all();
        if (disconnectResult.success)
            tunnels = 0;
        return disconnectResult;
    }
    OperationResult connectPptp(const QString&, const QString&, const QString&) override
    {
        return record(QStringLiteral("pptp"));
    }
    OperationResult connectL2tp(const QString&, const QString&, const QString&,
                                const QString&) override
    {
        return record(QStringLiteral("l2tp"));
    }
    OperationResult connectIKEv2(const QString& host, const QString& user, const QString& password,
                                 bool notAdmin) override
    {
        record(QStringLiteral("ikev2 %1 %2 %3 %4")
                   .arg(host, user, password,
                        notAdmin ? QStringLiteral("notAdmin") : QStringLiteral("admin")));
        if (!sharedLog.isEmpty()) {
            QFile log(sharedLog);
            if (log.open(QIODevice::Append))
                log.write("IKEv2\n");
        }
        std::unique_lock<std::mutex> lock(mutex);
        hungUp = false;
        if (ikev2DelayMs > 0) {
            dialEndedEarly =
                hangUpSeen.wait_for(lock, std::chrono::milliseconds(ikev2DelayMs),
                                    [this] { return (hangUpEndsDial && hungUp) || dialReleased; });
        }
        if (ikev2Result.success)
            ++tunnels;
        if (logDialEnd && !sharedLog.isEmpty()) {
            QFile log(sharedLog);
            if (log.open(QIODevice::Append))
                log.write("IKEv2-end\n");
        }
        return ikev2Result;
    }
    OperationResult turnOffInternet() override
    {
        record(QStringLiteral("turnOff"));
        networkEvents << QStringLiteral("turnOff");
        return turnOffResult;
    }
    OperationResult turnOnInternet(bool& changed) override
    {
        record(QStringLiteral("turnOn"));
        networkEvents << QStringLiteral("turnOn");
        changed = turnOnChanges;
        return turnOnResult;
    }
    bool haveDisabledNetDevicesByKillSwitch() override { return disabledDevices; }
    bool turnOnNetDevices() override
    {
        record(QStringLiteral("turnOnNetDevices"));
        return true;
    }
    korvane::TunnelResolvers dialUpResolvers() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return dialResolvers;
    }
    bool useTunnelResolvers(const korvane::TunnelResolvers& resolvers) override
    {
        QStringList servers;
        for (const QHostAddress& server : resolvers.servers)
            servers << server.toString();
        std::lock_guard<std::mutex> lock(mutex);
        resolverCalls << QStringLiteral("use %1 %2").arg(resolvers.device, servers.join(','));
        if (useResolversResult)
            resolversInForce = resolvers.servers;
        return useResolversResult;
    }
    bool restoreResolvers(bool& changed) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        resolverCalls << QStringLiteral("restore");
        changed = !resolversInForce.isEmpty();
        resolversInForce.clear();
        return true;
    }

    bool keepTunnelResolvers(bool& rewritten) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        resolverCalls << QStringLiteral("keep");
        rewritten = std::exchange(rewriteNext, false);
        return true;
    }

    /// What a successful dial hands out, and whether the tunnel's resolvers can be set.
    korvane::TunnelResolvers dialResolvers;
    bool useResolversResult = true;
    /// The tunnel's resolvers in force now; empty while the system's own are.
    QList<QHostAddress> resolversInForce;
    /// The next look at the resolvers finds them rewritten (and puts the tunnel's back).
    bool rewriteNext = false;
    /// "use DEVICE SERVERS", "keep" and "restore", in order (apart from the calls above).
    QStringList resolverCalls;
    /// The tunnel rules laid so far, in order, and whether some are in place now; kept apart
    /// from `calls`, whose order the tests of the Parts' steps check.
    QVector<korvane::os::FirewallPolicy> guards;
    int unguards = 0;
    bool guarded = false;
    /// The network's changes in order: "guard", "unguard", "turnOff", "turnOn".
    QStringList networkEvents;
    korvane::os::SwitchResult guardTunnel(const korvane::os::FirewallPolicy& policy) override
    {
        networkEvents << QStringLiteral("guard");
        guards << policy;
        guarded = true;
        return done();
    }
    korvane::os::SwitchResult unguardTunnel() override
    {
        networkEvents << QStringLiteral("unguard");
        ++unguards;
        korvane::os::SwitchResult result = done();
        if (!guarded)
            result.outcome = korvane::os::SwitchResult::NothingToDo;
        guarded = false;
        return result;
    }
    bool isTunnelGuarded() override { return guarded; }
    korvane::os::SwitchResult setProtection(bool lockdown, bool allowLan) override
    {
        protection = {lockdown, allowLan};
        return done();
    }
    /// Lockdown and local-network sharing as last set.
    std::pair<bool, bool> protection;

private:
    static korvane::os::SwitchResult done()
    {
        korvane::os::SwitchResult result;
        result.outcome = korvane::os::SwitchResult::Done;
        return result;
    }
    OperationResult record(const QString& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls << call;
        return OperationResult();
    }

    std::mutex mutex; // std::mutex: seen by ThreadSanitizer
    std::condition_variable hangUpSeen;
    bool hungUp = false;
    bool dialReleased = false;
    QStringList calls;
};
