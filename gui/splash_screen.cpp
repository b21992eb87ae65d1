#include "splash_screen.h"

#include "ui_splash_screen.h"

namespace Gui {

SplashScreen::SplashScreen(QWidget* parent)
    : AbstractContentPage(parent), ui(std::make_unique<Ui::SplashScreen>())
{
    ui->setupUi(this);
    // Without it the style sheet's gradient would not paint this plain widget.
    setAttribute(Qt::WA_StyledBackground);
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
}

SplashScreen::~SplashScreen() = default;

void SplashScreen::reTranslateUI()
{
    ui->retranslateUi(this);
}

} // namespace Gui
