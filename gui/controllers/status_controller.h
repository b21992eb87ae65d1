#pragma once

#include <QString>
#include <QUrl>

class IViewManager;

namespace korvane {
class VpnManager;
}

/// What the status page asks for: connect (network back first after a kill-switch cut, then
/// reachability and subscription), disconnect, and the change of server. Failures are shown as
/// warning boxes with the product's title.
class StatusController
{
public:
    StatusController(korvane::VpnManager& vpnManager, IViewManager& viewManager);

    /// Brings a network cut by the kill switch back first; when it does not come back the
    /// connection chain's break handling decides and nothing connects here.
    void connect();
    /// Checks reachability and the subscription, then connects to the current server.
    void forceConnect();
    void disconnect();
    /// Remembers the current server and refreshes the server list before a change of server.
    void changeServer();
    /// Reconnects when the current server differs from the remembered one while connected.
    void serverChanged();
    void showErrorMessage(const QString& text);
    void showSettings();
    void showInformation();
    void goToServerSelection();

    /// The order page for the given e-mail (encoded into the query), under the site's address.
    static QUrl orderPageUrl(const QString& siteBase, const QString& email);

private:
    void offerSubscription();

    korvane::VpnManager& vpnManager_;
    IViewManager& viewManager_;
    QString previousServerName_;
};
