#pragma once

#include "abstract_content_page.h"

#include <memory>

namespace Ui {
class SplashScreen;
}

namespace Gui {

/// The page shown while the program starts: logo, spinner and "Loading...".
class SplashScreen : public AbstractContentPage
{
    Q_OBJECT
public:
    explicit SplashScreen(QWidget* parent = nullptr);
    ~SplashScreen() override;

    /// Sets the form's texts again in the current language.
    void reTranslateUI();

private:
    std::unique_ptr<Ui::SplashScreen> ui;
};

} // namespace Gui
