#pragma once

#include <QObject>
#include <QString>

class IViewManager;

namespace korvane {
class VpnManager;
}

/// Turns the login page's request into a sign-in and opens the status page, or says why not.
class LoginController : public QObject
{
    Q_OBJECT
public:
    LoginController(korvane::VpnManager& vpnManager, IViewManager& viewManager);

    /// Signs in by activation code when byCode is set, else by e-mail and password. True after a
    /// successful sign-in (the status page is open then); a failure is shown in a warning box.
    bool login(bool byCode, const QString& code, const QString& email, const QString& password);

private:
    korvane::VpnManager& vpnManager_;
    IViewManager& viewManager_;
};
