/*
 * Turns the server selector's lists into what the selection page shows, and acts on the page's
 * choices. Servers are grouped by country, with servers sorted by name and countries by the
 * interface language's collation, and each country gets its stored flag; fetchFlag hands over
 * missing flags later. Every pick rests on getBestServerIndex, the available server with the
 * lowest load. A country choice tries the recommended list before the full one, and switching
 * walks the current country's available servers in turn.
 */
#include "controllers/server_selection_controller.h"

#include "i_view_manager.h"
#include "kill_switcher.h"
#include "language_master.h"
#include "log_categories.h"
#include "utils/i_view_manager_utils.h"
#include "vpn_manager.h"

#include <QCollator>
#include <QDebug>
#include <algorithm>

namespace {

bool byName(const VpnServerInformation& a, const VpnServerInformation& b)
{
    // A plain QString comparison, so server names are not ordered by locale as countries are.
    return a.name < b.name;
}

QImage decoded(const QByteArray& bytes)
{
    QImage image;
    // Empty bytes mean no picture; a null QImage comes back, as it also does for bytes that fail
    // to decode.
    if (!bytes.isEmpty())
        image.loadFromData(bytes);
    return image;
}

} // namespace

ServerSelectionController::ServerSelectionController(korvane::VpnManager& vpnManager,
                                                     IViewManager& viewManager)
    : vpnManager_(vpnManager), viewManager_(viewManager)
{
}

ServersPresentationData ServerSelectionController::receiveServers()
{
    korvane::VpnServerSelector& selector = vpnManager_.vpnServers();
    // While the kill switch has cut the internet, no request is made and the selector's cached
    // lists are shown as they are.
    if (!vpnManager_.killSwitcher().isInternetOff()) {
        qCDebug(korvane::lcGui) << "kill switch is NOT triggered get servser from api";
        selector.receiveServerListInfo();
        selector.receiveRecommendedServerListInfo(vpnManager_.knownIp());
    } else {
        qCDebug(korvane::lcGui) << "kill switch is triggered get servser from cache";
    }
    // Built here and at once: the lists and the flags at hand are in memory or on disk, and
    // nothing is fetched, so the GUI thread has nothing to wait for.
    return {makeServersData(selector.recommendedServers()), makeServersData(selector.servers())};
}

QVector<CountryPresentationData>
ServerSelectionController::makeServersData(const ServerListGettingResult& list)
{
    QVector<CountryPresentationData> result;
    result.reserve(list.servers.size());
    for (auto it = list.servers.constBegin(); it != list.servers.constEnd(); ++it) {
        CountryPresentationData data;
        // value() on an unknown country id yields a default-built country, so such servers are
        // still listed.
        data.country = list.countries.value(it.key());
        data.flag = storedFlag(data.country.code);
        data.servers = it.value();
        std::sort(data.servers.begin(), data.servers.end(), byName);
        result.append(data);
    }
    // Names in the order a reader of the interface language expects, accents and scripts too.
    const QCollator collator(
        korvane::LanguageMaster::localeOf(vpnManager_.settings().getSelectedLanguage()));
    std::sort(result.begin(), result.end(),
              [&collator](const CountryPresentationData& a, const CountryPresentationData& b) {
                  return collator.compare(a.country.name, b.country.name) < 0;
              });
    return result;
}

QImage ServerSelectionController::storedFlag(const QString& code)
{
    return decoded(vpnManager_.storedFlagPicture(code, FlagPictureSize::Small));
}

void ServerSelectionController::fetchFlag(const QString& code,
                                          std::function<void(const QImage&)> arrived)
{
    vpnManager_.receiveFlagPictureAsync(
        code, FlagPictureSize::Small,
        [arrived](const QByteArray& bytes) { arrived(decoded(bytes)); });
}

int ServerSelectionController::getBestServerIndex(QVector<VpnServerInformation> servers) const
{
    // best stays -1 when no server is available, an empty list included; only a strictly lower
    // load replaces it, so ties keep the earlier index. Loads 40 (unavailable), 30, 30, 10 give
    // index 3; without the last server, index 1.
    int best = -1;
    int available = 0;
    for (int i = 0; i < servers.size(); ++i) {
        if (!servers.at(i).available)
            continue;
        ++available;
        if (best < 0 || servers.at(i).load < servers.at(best).load)
            best = i;
    }
    qCDebug(korvane::lcGui) << "Servers was:" << servers.size();
    qCDebug(korvane::lcGui) << "Servers now:" << available;
    return best;
}

QString ServerSelectionController::getServerLoadingText(const VpnServerInformation& server) const
{
    // An unavailable server shows no text; a load of 35 reads "35%".
    if (!server.available)
        return QString();
    return QStringLiteral("%1%").arg(server.load);
}

QMap<QString, QString> ServerSelectionController::getCountryLoadings() const
{
    korvane::VpnServerSelector& selector = vpnManager_.vpnServers();
    // Unlike receiveServers, this asks for the list even while the kill switch has cut the
    // internet.
    selector.receiveServerListInfo();
    const ServerListGettingResult& list = selector.servers();
    QMap<QString, QString> loadings;
    for (auto it = list.servers.constBegin(); it != list.servers.constEnd(); ++it) {
        const auto country = list.countries.constFind(it.key());
        // A server whose country id has no country entry is skipped, since the result is keyed by
        // country code.
        if (country == list.countries.constEnd()) {
            qCDebug(korvane::lcGui)
                << "Warning! Country list doesn't contain servers coutry, idx:" << it.key();
            continue;
        }
        const int best = getBestServerIndex(it.value());
        // A country without any available server gets no entry at all, not an empty text.
        if (best < 0)
            continue;
        loadings.insert(country->code, getServerLoadingText(it.value().at(best)));
    }
    return loadings;
}

QString ServerSelectionController::getCountryNameByCode(const ServerListGettingResult& list,
                                                        const QString& code) const
{
    return list.countriesByCode.value(code).name;
}

QString
ServerSelectionController::getBestServerNameByCountryCode(const ServerListGettingResult& list,
                                                          const QString& code) const
{
    const auto country = list.countriesByCode.constFind(code);
    if (country == list.countriesByCode.constEnd())
        return QString();
    // Servers are keyed by country id, so the code is first turned into that id.
    const QVector<VpnServerInformation> servers = list.servers.value(country->id);
    const int best = getBestServerIndex(servers);
    return best < 0 ? QString() : servers.at(best).name;
}

void ServerSelectionController::onCountrySelection(const QString& code)
{
    korvane::VpnServerSelector& selector = vpnManager_.vpnServers();
    // When the lists cannot be had, the choice is dropped without a message and the page stays
    // open.
    if (!selector.receiveServerListInfoIfNeed().success)
        return;
    QString serverName = getBestServerNameByCountryCode(selector.recommendedServers(), code);
    QString countryName = getCountryNameByCode(selector.recommendedServers(), code);
    // The full list decides only when the recommended list has no available server for the code,
    // and its country name is then the one used in the message.
    if (serverName.isEmpty()) {
        serverName = getBestServerNameByCountryCode(selector.servers(), code);
        countryName = getCountryNameByCode(selector.servers(), code);
    }
    if (serverName.isEmpty()) {
        viewManager_.utils()->information(
            QObject::tr("label.server_selection"),
            QObject::tr("warning.no_server_available_in_country_select_another").arg(countryName),
            QMessageBox::Ok, QMessageBox::NoButton);
        return;
    }
    // The page closes only once a server has been set.
    selector.setCurrServer(serverName);
    goBack();
}

void ServerSelectionController::onSwitchToNextServer()
{
    korvane::VpnServerSelector& selector = vpnManager_.vpnServers();
    if (!selector.receiveServerListInfoIfNeed().success)
        return;
    const VpnServerInformation current = selector.currServer();
    const auto found = selector.servers().servers.constFind(current.countryId);
    if (found == selector.servers().servers.constEnd() || found->isEmpty()) {
        qCDebug(korvane::lcGui)
            << "Warning! Can't find servers list to switch to next country server";
        return;
    }
    QVector<VpnServerInformation> candidates;
    // Only available servers are candidates, and they keep the list's own order.
    std::copy_if(found->cbegin(), found->cend(), std::back_inserter(candidates),
                 [](const VpnServerInformation& server) { return server.available; });
    if (candidates.isEmpty()) {
        qCDebug(korvane::lcGui) << "Warning! Country servers list is empty";
        return;
    }
    if (candidates.size() == 1 && candidates.first().name == current.name) {
        qCDebug(korvane::lcGui) << "The current server is the only one of its country";
        return;
    }
    const auto here =
        std::find_if(candidates.cbegin(), candidates.cend(),
                     [&current](const VpnServerInformation& s) { return s.name == current.name; });
    int next = -1;
    if (here != candidates.cend()) {
        // The next candidate after the current one, wrapping round: with three candidates and the
        // current one at index 2, next becomes 0.
        next = static_cast<int>(here - candidates.cbegin()) + 1;
        if (next >= candidates.size())
            next = 0;
    } else {
        qCDebug(korvane::lcGui) << "Warning! Can't find current server " << current.name;
        // The current server is not among the available ones, as when it is itself unavailable, so
        // the least-loaded candidate is taken instead.
        next = getBestServerIndex(candidates);
    }
    if (next < 0) {
        qCDebug(korvane::lcGui)
            << "Warning! Can't change the server, haven't allowed servers in current country";
        return;
    }
    selector.setCurrServer(QString(candidates.at(next).name));
}

bool ServerSelectionController::isMultiserverCountry() const
{
    korvane::VpnServerSelector& selector = vpnManager_.vpnServers();
    if (!selector.receiveServerListInfoIfNeed().success)
        return false;
    const int countryId = selector.currServer().countryId;
    // Every server of the country counts, available or not, so one available and one unavailable
    // server still make a multiserver country.
    return selector.servers().servers.value(countryId).size() > 1;
}

void ServerSelectionController::goBack()
{
    viewManager_.goToStatus(false);
}
