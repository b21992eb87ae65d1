#pragma once

#include "shared_types.h"

#include <QObject>
#include <functional>

class IServerApi;

namespace korvane {

class ISettings;

/// Holds the account's server lists and decides which server is current. The current server
/// lives only as its name in the settings and is looked up again on every question.
class VpnServerSelector : public QObject
{
    Q_OBJECT
public:
    VpnServerSelector(IServerApi& api, ISettings& settings);

    void clear();
    OperationResult receiveServerListInfo();
    OperationResult receiveServerListInfoIfNeed();
    OperationResult receiveRecommendedServerListInfo(const QString& ip);
    void selectCurrServerUsingSettings();
    VpnServerInformation currServer();
    void setCurrServer(const QString& name);
    ServerListGettingResult& servers();
    const ServerListGettingResult& recommendedServers() const;
    bool isThereAvaibleServers() const;

signals:
    void serverWasChanged();

private:
    void tryFindCurrServer(bool keep);
    OperationResult translate(const RequestResult& result) const;
    /// The lowest-load server of the main list among those `eligible` accepts; the first wins ties.
    const VpnServerInformation*
    bestServer(const std::function<bool(const VpnServerInformation&)>& eligible) const;

    IServerApi& api;
    ISettings& settings;
    ServerListGettingResult serverList;
    ServerListGettingResult recommendedServerList;
};

} // namespace korvane
