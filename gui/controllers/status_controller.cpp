/*
 * Carries out the status page's actions against the VPN manager and reports each failure twice: as
 * a warning box titled with the product name and in the GUI log. Connecting runs as a chain.
 * connect() first restores a network cut by the kill switch, then forceConnect() checks
 * reachability, the account and the subscription before connecting. changeServer() and
 * serverChanged() work as a pair around a change of server: the first records the server name and
 * the second compares against it.
 */
#include "controllers/status_controller.h"
#include "message_box.h"

#include "connection_keeper.h"
#include "i_view_manager.h"
#include "log_categories.h"
#include "product.h"
#include "server_api.h"
#include "utils/i_view_manager_utils.h"
#include "vpn_manager.h"

#include <QDebug>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrlQuery>

StatusController::StatusController(korvane::VpnManager& vpnManager, IViewManager& viewManager)
    : vpnManager_(vpnManager), viewManager_(viewManager)
{
}

void StatusController::connect()
{
    if (!vpnManager_.killSwitchWasDisconnectingTheInternet()) {
        qCDebug(korvane::lcGui) << "no disabled connections";
        forceConnect();
        return;
    }
    if (vpnManager_.reestablishInternetConnection()) {
        qCDebug(korvane::lcGui) << "reestablishInternetConnection << true";
        forceConnect();
        return;
    }
    qCDebug(korvane::lcGui) << "reestablishInternetConnection << false";
    // The break is handed to the connection keeper as NoInternet, and no connect is tried from
    // here.
    vpnManager_.connection().onBreakDetected(korvane::ConnectionKeeper::NoInternet);
}

void StatusController::forceConnect()
{
    if (!vpnManager_.isThereInternet()) {
        showErrorMessage(QObject::tr("warning.network_unavailable"));
        return;
    }
    // A failed account request is reported as itself, not as a missing subscription.
    const OperationResult account = vpnManager_.receiveAccountInfo();
    if (!account.success) {
        showErrorMessage(account.message);
        return;
    }
    // An inactive account leads to the offer of the order page instead of a connect.
    if (!vpnManager_.isAccountActive()) {
        offerSubscription();
        return;
    }
    const OperationResult connected = vpnManager_.connect();
    if (connected.success)
        return;
    // Only an unreachable network with the kill switch on last time gets the change-server advice.
    // Every other failure shows the manager's own message.
    if (connected.code == OperationResult::NetworkUnreachable &&
        vpnManager_.isKillSwitchWasLastTime())
        showErrorMessage(QObject::tr("warning.you_should_to_change_server"));
    else
        showErrorMessage(connected.message);
}

QUrl StatusController::orderPageUrl(const QString& siteBase, const QString& email)
{
    QUrl url(siteBase + QString::fromLatin1(korvane::product::orderPath), QUrl::TolerantMode);
    // Encoded in full before it goes in: QUrlQuery alone leaves "+" (read as a space by web
    // servers) and decodes "%XX" sequences of the address.
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("email"),
                       QString::fromLatin1(QUrl::toPercentEncoding(email)));
    url.setQuery(query);
    return url;
}

void StatusController::offerSubscription()
{
    korvane::MessageBox::Request request;
    request.icon = QMessageBox::Warning;
    request.text = QObject::tr("warning.you_do_not_have_an_active_subscription");
    request.buttons = {{QObject::tr("action.activate"), QMessageBox::ActionRole},
                       {QObject::tr("action.cancel"), QMessageBox::ActionRole}};
    // Without an escape button neither Escape nor the close box could end the question.
    request.escapeButton = 1;
    // The answer is compared as a button index. Only 0, Activate, opens the page; Cancel and the
    // escape button are both index 1.
    if (korvane::MessageBox::ask(request) != 0)
        return;
    const QString site = korvane::ServiceAddresses::fromEnvironment().site;
    QDesktopServices::openUrl(orderPageUrl(site, vpnManager_.settings().getEmail()));
}

void StatusController::disconnect()
{
    const OperationResult result = vpnManager_.disconnect();
    if (result.success)
        return;
    viewManager_.utils()->warning(QString::fromLatin1(korvane::product::title), result.message,
                                  QMessageBox::Ok, QMessageBox::NoButton);
    qCDebug(korvane::lcGui) << result.message;
}

void StatusController::changeServer()
{
    korvane::VpnServerSelector& selector = vpnManager_.vpnServers();
    // Recorded before the refresh so that serverChanged() can tell whether the pick really
    // changed.
    previousServerName_ = selector.currServer().name;
    const OperationResult refreshed = selector.receiveServerListInfo();
    if (refreshed.success)
        return;
    viewManager_.utils()->warning(QString::fromLatin1(korvane::product::title), refreshed.message,
                                  QMessageBox::Ok, QMessageBox::NoButton);
    qCCritical(korvane::lcGui) << refreshed.message;
}

void StatusController::serverChanged()
{
    const QString current = vpnManager_.vpnServers().currServer().name;
    // With the same server, or with no live connection, there is nothing to redo. Otherwise the
    // tunnel is torn down and rebuilt through connect(), so the kill-switch, account and
    // subscription checks run again.
    if (current == previousServerName_ ||
        vpnManager_.connection().mode() != korvane::ConnectionChain::Connected)
        return;
    disconnect();
    connect();
}

void StatusController::showErrorMessage(const QString& text)
{
    viewManager_.utils()->warning(QString::fromLatin1(korvane::product::title), text,
                                  QMessageBox::Ok, QMessageBox::NoButton);
    qCCritical(korvane::lcGui) << text;
}

void StatusController::showSettings()
{
    viewManager_.goToSettings();
}

void StatusController::showInformation()
{
    viewManager_.goToInformation();
}

void StatusController::goToServerSelection()
{
    viewManager_.goToServerSelection();
}
