#pragma once

#include "abstract_content_page.h"

#include <memory>

class LoginController;

namespace korvane {
class VpnManager;
}

namespace Ui {
class LoginWidget;
}

namespace Gui {

/// The sign-in page: e-mail, password, the login button and the link to the order page.
class LoginWidget : public AbstractContentPage
{
    Q_OBJECT
public:
    LoginWidget(korvane::VpnManager& vpnManager, LoginController& controller,
                QWidget* parent = nullptr);
    ~LoginWidget() override;

    /// Sets the texts again in the current language, the link included.
    void reTranslateUI();
    /// Part of every page's font set-up; this page needs no correction after scaling.
    void correctFontAfterScale();

private slots:
    void enterButtonClick();

private:
    void setLinkText(const QString& color);

    korvane::VpnManager& vpnManager;
    LoginController& controller;
    std::unique_ptr<Ui::LoginWidget> ui;
    // A Return pressed while the sign-in runs its event loop must not start a second one.
    bool loginRunning = false;
};

} // namespace Gui
