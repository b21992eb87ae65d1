/*
 * Turns a sign-in attempt into the next page: success opens the status page, and failure logs the
 * service's message and shows it in a warning box.
 */
#include "controllers/login_controller.h"

#include "i_view_manager.h"
#include "log_categories.h"
#include "utils/i_view_manager_utils.h"
#include "vpn_manager.h"

#include <QDebug>

LoginController::LoginController(korvane::VpnManager& vpnManager, IViewManager& viewManager)
    : vpnManager_(vpnManager), viewManager_(viewManager)
{
}

bool LoginController::login(bool byCode, const QString& code, const QString& email,
                            const QString& password)
{
    // The code path ignores the e-mail and password, and the e-mail path ignores the code, so the
    // page may pass all three.
    const OperationResult result =
        byCode ? vpnManager_.loginByCode(code) : vpnManager_.loginByEmail(email, password);
    if (result.success) {
        qCDebug(korvane::lcGui) << "Login success";
        viewManager_.goToStatus(true);
        return true;
    }
    qCWarning(korvane::lcGui) << "Sign-in failed:" << result.message;
    viewManager_.utils()->warning(tr("label.authorization"), result.message, QMessageBox::Ok,
                                  QMessageBox::NoButton);
    return false;
}
