/*
 * Fetches the main and recommended VPN server lists through the API and picks the current server,
 * which is kept only as a name in the settings. The receive methods replace a list and turn its
 * request code into an OperationResult through translate. tryFindCurrServer searches the main list
 * with bestServer: it keeps the saved name when allowed, else takes the least-loaded recommended
 * available server, else any available one. Choosing a server writes the name and emits
 * serverWasChanged.
 */
#include "vpn_server_selector.h"

#include "i_server_api.h"
#include "i_settings.h"

namespace korvane {

VpnServerSelector::VpnServerSelector(IServerApi& api, ISettings& settings)
    : api(api), settings(settings)
{
}

void VpnServerSelector::clear()
{
    // Drops only the main list; the recommended list is left as it is.
    serverList = ServerListGettingResult();
}

OperationResult VpnServerSelector::translate(const RequestResult& result) const
{
    // Code 0 is success and gives an empty OperationResult, code 2 gets the connection-problems
    // text, and every other code gets the generic server-information failure.
    if (result.code == 0)
        return OperationResult();
    if (result.code == 2)
        return OperationResult(tr("warning.connection_problems_check_internet_connection"));
    return OperationResult(tr("warning.failed_get_information_about_vpn_servers"));
}

OperationResult VpnServerSelector::receiveServerListInfo()
{
    serverList = api.receiveServerList();
    return translate(serverList);
}

OperationResult VpnServerSelector::receiveServerListInfoIfNeed()
{
    // A list received with code 0 is reused as it is; any other code, such as an earlier failed
    // fetch, sends a new request.
    if (serverList.code == 0)
        return OperationResult();
    return receiveServerListInfo();
}

OperationResult VpnServerSelector::receiveRecommendedServerListInfo(const QString& ip)
{
    // The list is chosen for an address: without one there is nothing to ask, and the last list
    // stays.
    if (ip.isEmpty())
        return OperationResult();
    recommendedServerList = api.receiveRecommendedServerList(ip);
    return translate(recommendedServerList);
}

void VpnServerSelector::selectCurrServerUsingSettings()
{
    tryFindCurrServer(!settings.isAutoLocation());
}

const VpnServerInformation* VpnServerSelector::bestServer(
    const std::function<bool(const VpnServerInformation&)>& eligible) const
{
    const VpnServerInformation* best = nullptr;
    for (const auto& country : serverList.servers) {
        for (const auto& server : country) {
            // Strict less-than keeps the first server met on equal load: with loads 5, 3, 3 the
            // server at index 1 wins.
            if (eligible(server) && (!best || server.load < best->load))
                best = &server;
        }
    }
    return best;
}

void VpnServerSelector::tryFindCurrServer(bool keep)
{
    const QString savedName = settings.serverName();
    // When keeping, a saved name that matches an available server ends the search without writing
    // the settings or emitting serverWasChanged.
    if (keep && bestServer([&](const VpnServerInformation& s) {
            return s.available && s.name == savedName;
        }))
        return;
    const VpnServerInformation* chosen =
        bestServer([](const VpnServerInformation& s) { return s.available && s.recommended; });
    if (!chosen)
        chosen = bestServer([](const VpnServerInformation& s) { return s.available; });
    if (chosen)
        setCurrServer(QString(chosen->name)); // a copy: the save may re-enter the selector
}

VpnServerInformation VpnServerSelector::currServer()
{
    // This may replace the saved name first, so the loop below finds the server just chosen; when
    // no server matches, a default VpnServerInformation is returned.
    tryFindCurrServer(true);
    const QString savedName = settings.serverName();
    for (const auto& country : serverList.servers) {
        for (const auto& server : country) {
            if (server.name == savedName)
                return server;
        }
    }
    return VpnServerInformation();
}

void VpnServerSelector::setCurrServer(const QString& name)
{
    settings.setServerName(name);
    emit serverWasChanged();
}

ServerListGettingResult& VpnServerSelector::servers()
{
    return serverList;
}

const ServerListGettingResult& VpnServerSelector::recommendedServers() const
{
    return recommendedServerList;
}

bool VpnServerSelector::isThereAvaibleServers() const
{
    return bestServer([](const VpnServerInformation& s) { return s.available; }) != nullptr;
}

} // namespace korvane
