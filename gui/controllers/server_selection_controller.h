#pragma once

#include "shared_types.h"

#include <QImage>
#include <QMap>
#include <QString>
#include <QVector>
#include <functional>

class IViewManager;

namespace korvane {
class VpnManager;
}

/// One country as the server list shows it.
struct CountryPresentationData
{
    /// The country's 60x45 flag; null when none was at hand (it is fetched after the fill).
    QImage flag;
    CountryInformation country;
    /// The country's servers, sorted by name.
    QVector<VpnServerInformation> servers;
};

/// The two lists of the server list page, each sorted by country name.
struct ServersPresentationData
{
    QVector<CountryPresentationData> recommended;
    QVector<CountryPresentationData> all;
};

/// Prepares what the server list shows and carries out the choice of a country or of the next
/// server of the current country.
class ServerSelectionController
{
public:
    ServerSelectionController(korvane::VpnManager& vpnManager, IViewManager& viewManager);
    ServerSelectionController(const ServerSelectionController&) = delete;
    ServerSelectionController& operator=(const ServerSelectionController&) = delete;

    /// Refreshes both lists (from memory only while the kill switch holds the network) and builds
    /// them. Only the flags at hand come with them: nothing waits for a flag to be fetched.
    ServersPresentationData receiveServers();
    /// Builds the countries of the list with the flags at hand and sorted servers; the result
    /// is sorted by country name.
    QVector<CountryPresentationData> makeServersData(const ServerListGettingResult& list);
    /// The country's small flag as it is at hand, decoded; null when it is not. Any thread.
    QImage storedFlag(const QString& code);
    /// Fetches the country's small flag and hands it to `arrived` from the event loop, null when
    /// it could not be had. On the GUI thread.
    void fetchFlag(const QString& code, std::function<void(const QImage&)> arrived);

    /// Position of the available server with the lowest load (the earlier of equals); -1: none.
    int getBestServerIndex(QVector<VpnServerInformation> servers) const;
    /// "42%" for a load of 42; empty for an unavailable server.
    QString getServerLoadingText(const VpnServerInformation& server) const;
    /// Country code to the loading text of its best server.
    QMap<QString, QString> getCountryLoadings() const;
    /// Makes the best server of the country current and returns to the status page; with no
    /// server in that country an information box says so and the list stays.
    void onCountrySelection(const QString& code);
    QString getCountryNameByCode(const ServerListGettingResult& list, const QString& code) const;
    QString getBestServerNameByCountryCode(const ServerListGettingResult& list,
                                           const QString& code) const;
    /// Makes the next available server of the current country current, after the last the first.
    void onSwitchToNextServer();
    /// True when the current server's country has more than one server.
    bool isMultiserverCountry() const;
    void goBack();

private:
    korvane::VpnManager& vpnManager_;
    IViewManager& viewManager_;
};
