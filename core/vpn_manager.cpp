#include "vpn_manager.h"

#include "os/helper/helper_watch.h"
#include "os/linux/logind_sleep_watch.h"
#include "os/linux/rtnetlink_uplink_watch.h"
#include "os/platform_facilities.h"

#include "country_name.h"
#include "event_wait.h"
#include "language_master.h"
#include "log_categories.h"
#include "logout_broadcaster.h"
#include "path_follower.h"
#include "server_api.h"
#include "utils.h"
#include "windows_platform.h"

#include <QDebug>

#include <algorithm>
#include <chrono>

namespace korvane {

namespace {

/// Logs why an operation failed; its message is the one the user sees and holds no secret.
OperationResult warnIfFailed(const char* operation, const OperationResult& result)
{
    if (!result.success)
        qCWarning(lcConnection) << operation << "failed:" << result.message;
    return result;
}

/// The service's own way out under lockdown, for as long as the requests in its scope run.
class ServiceWay
{
public:
    explicit ServiceWay(ConnectionChain& chain) : chain(chain), opened(chain.openServiceWay()) {}
    ~ServiceWay()
    {
        if (opened)
            chain.closeServiceWay();
    }
    ServiceWay(const ServiceWay&) = delete;
    ServiceWay& operator=(const ServiceWay&) = delete;

private:
    ConnectionChain& chain;
    const bool opened;
};

} // namespace

VpnManager::VpnManager(IServerApi& api) : VpnManager(api, nullptr) {}

VpnManager::VpnManager(IServerApi& api, std::unique_ptr<IPlatform> platform)
    : VpnManager(api, std::move(platform), ConnectionChain::Timing())
{
}

VpnManager::VpnManager(IServerApi& api, std::unique_ptr<IPlatform> platform,
                       const ConnectionChain::Timing& timing)
    : api(api), platformInjector(std::move(platform)), platform_(platformInjector.platform()),
      settings_(utils::make_unique<Settings>()), serverSelector(api, *settings_),
      killSwitcher_(api, platform_, *settings_),
      connectionChain(api, platform_, *settings_, killSwitcher_, chainEnvironment(), timing),
      authorize([] { return WindowsPlatform::isRunningAsAdministrator(); })
{
    QObject::connect(&serverSelector, &VpnServerSelector::serverWasChanged, this,
                     &VpnManager::onServerWasChanged);
    helperWatch = os::PrivilegeSeam::process().helperDeparture();
    if (helperWatch) {
        QObject::connect(helperWatch.get(), &os::HelperWatch::helperLeft, &connectionChain,
                         &ConnectionChain::onHelperLeft);
    }
    pathFollower =
        std::make_unique<PathFollower>(connectionChain, std::make_unique<os::LogindSleepWatch>(),
                                       std::make_unique<os::RtnetlinkUplinkWatch>());
    // The program builds its one facade after the single-instance check, so a cut that is in
    // place now was left by a run that ended without lifting it. Nothing may need the network
    // before this.
    killSwitcher_.liftCutLeftBehind();
}

ConnectionChain::Environment VpnManager::chainEnvironment()
{
    ConnectionChain::Environment environment = ConnectionChain::runEnvironment();
    environment.listedServers = [this] {
        QVector<VpnServerInformation> listed;
        for (const QVector<VpnServerInformation>& country : serverSelector.servers().servers)
            listed += country;
        return listed;
    };
    return environment;
}

VpnManager::VpnManager(ServerApi& api) : VpnManager(api, ConnectionChain::Timing()) {}

VpnManager::VpnManager(ServerApi& api, const ConnectionChain::Timing& timing)
    : VpnManager(static_cast<IServerApi&>(api), nullptr, timing)
{
    tokenRefreshSource = &api;
    ISettings& store = *settings_;
    api.setTokenRefreshedHandler([&store](const QString& token) { store.setToken(token); });
}

VpnManager::~VpnManager()
{
    // The service client outlives the facade; the settings it would write to do not.
    if (tokenRefreshSource)
        tokenRefreshSource->setTokenRefreshedHandler(nullptr);
}

IServerApi& VpnManager::getAPIService()
{
    return api;
}

ISettings& VpnManager::settings()
{
    return *settings_;
}

IPlatform& VpnManager::platform()
{
    return platform_;
}

VpnServerSelector& VpnManager::vpnServers()
{
    return serverSelector;
}

KillSwitcher& VpnManager::killSwitcher()
{
    return killSwitcher_;
}

ConnectionChain& VpnManager::connection()
{
    return connectionChain;
}

LogoutBroadcaster& VpnManager::logoutBroadcaster()
{
    return api.logoutBroadcaster();
}

OperationResult VpnManager::doSomethingBeforeLogin()
{
    ipInfo = IpGettingResult();
    accountInfo = AccountInfoGettingResult();
    serverSelector.clear();
    // Whatever the kill switch cut comes back first, so the sign-in can reach the service.
    killSwitcher_.startInternet(START_INTERNET_BEFORE_LOGIN_SEC);
    return OperationResult();
}

OperationResult VpnManager::doSomethingAfterLogin(const LoginResult& result, const QString& email)
{
    if (result.code != 0)
        return loginResultToOperationResult(result);

    // The account, the address and the list do not depend on one another: their requests go
    // together, and each answer is taken in the order below.
    const bool needsIp = ipInfo.ip.isEmpty();
    QVector<IServerApi::Call> ahead{IServerApi::Call::AccountInfo, IServerApi::Call::ServerList};
    if (needsIp && !killSwitcher_.isInternetOff())
        ahead << IServerApi::Call::Ip << IServerApi::Call::RecommendedList;
    api.sendAhead(ahead);

    // The service client keeps the account in its cache; our own record waits for
    // receiveAccountInfo.
    api.receiveAccountInfo();
    if (needsIp)
        udpateIpInformation();

    const OperationResult listResult = serverSelector.receiveServerListInfo();
    if (!listResult.success)
        return listResult;
    serverSelector.receiveRecommendedServerListInfo(knownIp());
    serverSelector.selectCurrServerUsingSettings();

    // Only a sign-in that got this far is remembered. Each write is synced to disk: what the
    // store holds already is not written again.
    settings_->setToken(api.token());
    if (!email.isEmpty() && email != settings_->getEmail())
        settings_->setEmail(email);
    return OperationResult();
}

OperationResult VpnManager::loginByEmail(const QString& email, const QString& password)
{
    const ServiceWay way(connectionChain);
    const OperationResult before = doSomethingBeforeLogin();
    if (!before.success)
        return warnIfFailed("Sign-in", before);
    const LoginResult result = api.loginByEmail(email, password);
    return warnIfFailed("Sign-in", doSomethingAfterLogin(result, email));
}

OperationResult VpnManager::loginByCode(const QString& code)
{
    const ServiceWay way(connectionChain);
    const OperationResult before = doSomethingBeforeLogin();
    if (!before.success)
        return warnIfFailed("Sign-in", before);
    const LoginResult result = api.loginByCode(code);
    return warnIfFailed("Sign-in", doSomethingAfterLogin(result, QString()));
}

bool VpnManager::tryAutoLoginOnRestart()
{
    const QString token = settings_->token();
    if (token.isEmpty())
        return false;
    const ServiceWay way(connectionChain);
    api.setToken(token);
    const IpGettingResult ip = api.receiveIp();
    if (ip.code != 0) {
        qCWarning(lcConnection) << "Saved sign-in not resumed: the public-IP lookup failed:"
                                << ip.code << ip.message;
        return false;
    }

    const OperationResult before = doSomethingBeforeLogin();
    if (!before.success) {
        qCWarning(lcConnection) << "Saved sign-in not resumed:" << before.message;
        return false;
    }
    // The stored token is trusted until a request answers that it expired.
    LoginResult resumed;
    resumed.code = 0;
    resumed.token = token;
    const OperationResult after = doSomethingAfterLogin(resumed, QString());
    if (!after.success) {
        qCWarning(lcConnection) << "Saved sign-in not resumed:" << after.message;
        return false;
    }
    return true;
}

OperationResult VpnManager::tryRequestResultToOperationResult(const RequestResult& result)
{
    if (result.code == 2)
        return OperationResult(tr("warning.connection_problems_check_internet_connection"));
    if (result.code == 4)
        return OperationResult(
            tr("warning.response_does_not_match_requested_protocol_update_the_program"));
    return OperationResult();
}

OperationResult VpnManager::loginResultToOperationResult(const LoginResult& result)
{
    const OperationResult status = tryRequestResultToOperationResult(result);
    if (!status.success)
        return status;
    if (result.message == QLatin1String("invalid_user_credentials"))
        return OperationResult(tr("warning.login_or_pass_are_incorrect"));
    if (result.message == QLatin1String("invalid_activation_code"))
        return OperationResult(tr("warning.code_is_incorrect"));
    // "could_not_create_token" and every other message.
    return OperationResult(tr("warning.can_not_authorize_try_again"));
}

void VpnManager::udpateIpInformation()
{
    // Nothing answers while the kill switch or a re-establishment's block holds the network: the
    // address is unknown, and the lookup would only wait out its bound (and hold up the
    // re-establishment, whose mode change brought the status page here).
    if (killSwitcher_.isInternetOff() || connectionChain.isServiceBlocked()) {
        ipInfo = IpGettingResult();
        return;
    }
    ipInfo = api.receiveIp();
}

OperationResult VpnManager::receiveIp()
{
    ipInfo = api.receiveIp();
    if (ipInfo.code != 0)
        return OperationResult(tr("warning.can_not_get_connection_info"));
    return OperationResult();
}

OperationResult VpnManager::receiveAccountInfo()
{
    accountInfo = api.receiveAccountInfo();
    if (accountInfo.code != 0)
        return OperationResult(tr("warning.failed_to_get_account_information"));
    return OperationResult();
}

bool VpnManager::isConnected()
{
    return ipInfo.code == 0 && ipInfo.isProtected &&
           connectionChain.mode() == ConnectionChain::Connected;
}

bool VpnManager::isProtected()
{
    if (killSwitcher_.isInternetOff() || connectionChain.sayKillSwitched())
        return false;
    return isConnected();
}

QString VpnManager::isProtectedText()
{
    if (settings_->isKillSwitch() &&
        (killSwitcher_.isInternetOff() || connectionChain.sayKillSwitched()))
        return QObject::tr("label.not_secure");
    if (isConnected())
        return QObject::tr("label.protected");
    return QObject::tr("label.not_secure");
}

QString VpnManager::ipAdress()
{
    if (ipInfo.code != 0)
        return tr("label.not_determined");
    return ipInfo.ip;
}

QString VpnManager::knownIp() const
{
    return ipInfo.code == 0 ? ipInfo.ip : QString();
}

QString VpnManager::countryCode()
{
    if (ipInfo.code != 0)
        return QString();
    return ipInfo.countryCode.toLower();
}

QString VpnManager::getCountryName()
{
    // The public-IP service and the list may spell one code in different cases.
    const QString code = countryCode();
    if (code.isEmpty())
        return QString();
    for (const CountryInformation& country : serverSelector.servers().countriesByCode)
        if (country.code.compare(code, Qt::CaseInsensitive) == 0)
            return displayedCountryName(country);
    return QString();
}

QString VpnManager::getLastConnectedCountryName()
{
    const ServerListGettingResult list = serverSelector.servers();
    const auto found = list.countries.constFind(serverSelector.currServer().countryId);
    return found == list.countries.constEnd() ? QString() : displayedCountryName(*found);
}

QString VpnManager::displayedCountryName(const CountryInformation& country) const
{
    // The service names countries in one language; the interface's own wins where it is known.
    const QString localName =
        countryNameIn(country.code, LanguageMaster::localeOf(settings_->getSelectedLanguage()));
    return localName.isEmpty() ? country.name : localName;
}

QString VpnManager::accountEmail()
{
    return accountInfo.email;
}

qint64 VpnManager::accountLeftDay()
{
    return accountInfo.daysLeft;
}

bool VpnManager::isAccountActive()
{
    return accountInfo.isActive;
}

OperationResult VpnManager::connect()
{
    OperationResult listResult;
    {
        const ServiceWay way(connectionChain);
        listResult = serverSelector.receiveServerListInfoIfNeed();
    }
    if (!listResult.success)
        return warnIfFailed("Connect", listResult);
    return warnIfFailed("Connect", connectionChain.connect(serverSelector.currServer()));
}

OperationResult VpnManager::disconnect()
{
    return connectionChain.disconnect();
}

bool VpnManager::isThereInternet() const
{
    return api.isThereInternet();
}

void VpnManager::startImagesLoading()
{
    qCDebug(lcConnection) << "Start image loading";
    const ServiceWay way(connectionChain);
    // The list needs the saved sign-in's token; with none there is nothing to fetch, and the
    // pictures come with the list after a sign-in.
    sendStartRequestsAhead();
    if (!api.token().isEmpty())
        serverSelector.receiveServerListInfo();
    const ServerListGettingResult list = serverSelector.servers();
    QStringList codes;
    for (auto it = list.servers.constBegin(); it != list.servers.constEnd(); ++it)
        codes << list.countries.value(it.key()).code;
    prefetchFlags(codes);
    qCDebug(lcConnection) << "Image loading finished";
    emit imageLoadingFinished();
}

void VpnManager::sendStartRequestsAhead()
{
    if (api.token().isEmpty())
        api.setToken(settings_->token());
    // Under lockdown they would meet the block and stand as failed answers: the requests go one
    // by one inside the service's way instead.
    if (isNetworkLockedDown())
        return;
    // The saved sign-in is resumed right after the list (tryAutoLoginOnRestart), with the
    // address and the account: their requests go with the list's.
    if (!api.token().isEmpty())
        api.sendAhead({IServerApi::Call::ServerList, IServerApi::Call::Ip,
                       IServerApi::Call::AccountInfo, IServerApi::Call::RecommendedList});
}

void VpnManager::prefetchFlags(const QStringList& codes)
{
    // All asked for at once over the client's kept connections, which carry them a few at a
    // time. The GUI thread's event loop runs meanwhile, and the start goes on after
    // FLAG_PREFETCH_LIMIT_MS whatever is missing; a missing flag is fetched when shown.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(FLAG_PREFETCH_LIMIT_MS);
    auto pending = std::make_shared<int>(codes.size());
    for (const QString& code : codes)
        api.receiveFlagPictureAsync(code, FlagPictureSize::Small,
                                    [pending](const QByteArray&) { --*pending; });
    while (*pending > 0 && Clock::now() < deadline && !QuitAbort::hasBegun())
        EventWait().endOnQuit().run(FLAG_POLL_MS);
}

QByteArray VpnManager::receiveFlagPicture(const QString& countryCode, FlagPictureSize size)
{
    return api.receiveFlagPicture(countryCode, size);
}

QByteArray VpnManager::storedFlagPicture(const QString& countryCode, FlagPictureSize size)
{
    return api.storedFlagPicture(countryCode, size);
}

void VpnManager::receiveFlagPictureAsync(const QString& countryCode, FlagPictureSize size,
                                         std::function<void(const QByteArray&)> done)
{
    api.receiveFlagPictureAsync(countryCode, size, std::move(done));
}

bool VpnManager::killSwitchWasDisconnectingTheInternet()
{
    return killSwitcher_.isInternetOff();
}

bool VpnManager::reestablishInternetConnection()
{
    return killSwitcher_.startInternet(REESTABLISH_INTERNET_SEC);
}

bool VpnManager::isKillSwitch() const
{
    return settings_->isKillSwitch();
}

void VpnManager::setKillSwitch(bool on)
{
    if (settings_->isKillSwitch() == on)
        return;
    settings_->setKillSwitch(on);
    connectionChain.killSwitchChanged();
}

bool VpnManager::setBlockWhenDisconnected(bool on)
{
    if (settings_->isBlockWhenDisconnected() == on)
        return true;
    // Lifting a block is the one change that lets traffic out unprotected, so it needs the same
    // right as bringing a tunnel up; setting it needs none.
    if (!on && !authorize()) {
        qCWarning(lcConnection) << "Switching lockdown off was not authorized";
        return false;
    }
    settings_->setBlockWhenDisconnected(on);
    killSwitcher_.protectionChanged();
    emit protectionSettingsChanged();
    return true;
}

bool VpnManager::isNetworkLockedDown()
{
    return settings_->isBlockWhenDisconnected() &&
           connectionChain.mode() != ConnectionChain::Connected;
}

void VpnManager::setAllowLocalNetwork(bool on)
{
    if (settings_->isAllowLocalNetwork() == on)
        return;
    settings_->setAllowLocalNetwork(on);
    killSwitcher_.protectionChanged();
    emit protectionSettingsChanged();
}

void VpnManager::setAuthorizer(std::function<bool()> authorize)
{
    this->authorize = std::move(authorize);
}

bool VpnManager::isKillSwitchWasLastTime()
{
    return killSwitchWasLastTime;
}

void VpnManager::setKillSwitchFlag(bool on)
{
    killSwitchWasLastTime = on;
}

void VpnManager::turnOnIsProgrammTermination()
{
    isProgrammTermination = true;
    connectionChain.turnOnIsProgrammTermination();
}

void VpnManager::beginQuit()
{
    connectionChain.stopWatching();
    QuitAbort::begin();
}

void VpnManager::onServerWasChanged()
{
    connectionChain.serverWasChanged(serverSelector.currServer());
}

} // namespace korvane
