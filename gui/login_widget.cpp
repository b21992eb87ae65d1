/*
 * Builds the login page: it styles the fields, the button and the labels in code, routes Return in
 * either field to the button's handler, and keeps the get-access link pointing at the order page.
 * A submit checks that neither field is empty, then runs the controller's login between two
 * waiting signals while guarding against re-entry. The fields are cleared only after a successful
 * login.
 */
#include "login_widget.h"
#include "message_box.h"

#include "controllers/login_controller.h"
#include "product.h"
#include "service_addresses.h"
#include "ui_login_widget.h"
#include "utils/qt_tools.h"

#include <QDesktopServices>
#include <QGraphicsDropShadowEffect>
#include <QUrl>

namespace Gui {

namespace {
const char* const LINE_EDIT_STYLE =
    "QLineEdit {font: #656E83;background: #FFFFFF;color: #656E83;border-color: "
    "#e3e5e6;border-radius: 26px;margin: 2px;margin-bottom: 4px;font-weight: 400;font-size: "
    "18px;line-height: 22px;}";
const char* const ENTER_BUTTON_STYLE =
    "QPushButton {background: #FB1B43;border-radius: 28px;color: #FFFFFF;font-weight: "
    "500;font-size: 18px;font-family: Montserrat;}";
const char* const TRANSPARENT_LABEL_STYLE =
    "background-color: rgba(0,0,0,0%); border: transparent;";
const char* const LINK_COLOR_AT_START = "#70AF09";
const char* const LINK_COLOR_AFTER_LANGUAGE_CHANGE = "#78a219";
constexpr int ENTER_BUTTON_TEXT_PADDING = 36;

// The effect is parented to the widget, so it lives as long as the widget does; setGraphicsEffect
// replaces any earlier effect.
void addShadow(QWidget* widget)
{
    auto* effect = new QGraphicsDropShadowEffect(widget);
    effect->setColor(QColor(QStringLiteral("#E3E6EC")));
    effect->setXOffset(0);
    effect->setYOffset(3);
    effect->setBlurRadius(8);
    widget->setGraphicsEffect(effect);
}

void warnEmptyField(const QString& text)
{
    korvane::MessageBox::tell(QMessageBox::Warning, QString::fromLatin1(korvane::product::title),
                              text);
}
} // namespace

LoginWidget::LoginWidget(korvane::VpnManager& vpnManager, LoginController& controller,
                         QWidget* parent)
    : AbstractContentPage(parent), vpnManager(vpnManager), controller(controller),
      ui(std::make_unique<Ui::LoginWidget>())
{
    ui->setupUi(this);
    QtTools::setSemiboldFont(ui->label);
    ui->loginByEmailWidget->setVisible(true);

    ui->logoBackground->setColor(QColor(QStringLiteral("#FFFFFF")));
    ui->bottomBackgroundWidget->setGradient();
    ui->bottomBackgroundWidget->setColor(QColor(QStringLiteral("#DCE2EF")));

    ui->label_5->setStyleSheet(QStringLiteral("background: #FFFFFF; border: transparent;"));
    ui->label_2->setStyleSheet(QString::fromLatin1(TRANSPARENT_LABEL_STYLE));
    ui->labelConnectWithUs->setStyleSheet(QString::fromLatin1(TRANSPARENT_LABEL_STYLE));
    ui->lineEditEmail->setStyleSheet(QString::fromLatin1(LINE_EDIT_STYLE));
    ui->lineEditPassword->setStyleSheet(QString::fromLatin1(LINE_EDIT_STYLE));
    addShadow(ui->lineEditEmail);
    addShadow(ui->lineEditPassword);

    QtTools::setButtonTextPadding(ui->pushButtonEnter, ENTER_BUTTON_TEXT_PADDING);
    ui->pushButtonEnter->setStyleSheet(QString::fromLatin1(ENTER_BUTTON_STYLE));
    QtTools::setSemiboldFont(ui->pushButtonEnter);
    // Lays the button out again after its padding and font changed its size.
    ui->enterButtonLayout->update();

    connect(ui->lineEditEmail, &QLineEdit::returnPressed, this, &LoginWidget::enterButtonClick);
    connect(ui->lineEditPassword, &QLineEdit::returnPressed, this, &LoginWidget::enterButtonClick);

    setLinkText(QString::fromLatin1(LINK_COLOR_AT_START));
    connect(ui->labelConnectWithUs, &QLabel::linkActivated, this, [this](const QString& link) {
        QDesktopServices::openUrl(QUrl(link, QUrl::TolerantMode));
        emit activeWindowChanged();
    });
}

LoginWidget::~LoginWidget() = default;

void LoginWidget::reTranslateUI()
{
    ui->retranslateUi(this);
    // Rebuilt after retranslation so the link's text follows the new language; the link also
    // switches to its second colour here.
    setLinkText(QString::fromLatin1(LINK_COLOR_AFTER_LANGUAGE_CHANGE));
}

void LoginWidget::correctFontAfterScale() {}

void LoginWidget::setLinkText(const QString& color)
{
    // Both the URL and the translated text are HTML-escaped, so an & or < in either cannot break
    // the label's rich-text markup.
    const QString orderPage = korvane::ServiceAddresses::fromEnvironment().site +
                              QString::fromLatin1(korvane::product::orderPath);
    const QString prefix = QStringLiteral("<html><head/><body><p><a href=\"%1\"><span style=\" "
                                          "text-decoration: underline; color:%2;\">")
                               .arg(orderPage.toHtmlEscaped(), color);
    ui->labelConnectWithUs->setText(
        QStringLiteral("%1%2%3").arg(prefix, tr("label.get_access").toHtmlEscaped(),
                                     QStringLiteral("</span></a></p></body></html>")));
}

void LoginWidget::enterButtonClick()
{
    // Ignores a second submit that arrives before the running login has returned.
    if (loginRunning)
        return;
    const QString email = ui->lineEditEmail->text();
    const QString password = ui->lineEditPassword->text();
    // Each empty field gets its own warning and takes the focus, with the e-mail checked first.
    // messageBoxShowed tells listeners that a box was shown.
    if (email.isEmpty()) {
        warnEmptyField(tr("warning.enter_email"));
        emit messageBoxShowed();
        ui->lineEditEmail->setFocus();
        return;
    }
    if (password.isEmpty()) {
        warnEmptyField(tr("warning.enter_password"));
        emit messageBoxShowed();
        ui->lineEditPassword->setFocus();
        return;
    }

    loginRunning = true;
    emit aboutToStartWaiting();
    // The call returns only when the login has ended, and the waiting signals are emitted on both
    // sides of it.
    const bool success = controller.login(false, QString(), email, password);
    emit aboutToStopWaiting();
    loginRunning = false;
    // On failure the fields keep what was typed, so the user can correct it.
    if (!success) {
        emit messageBoxShowed();
        return;
    }
    // After success every line edit under the page is emptied, not only the two fields, so no
    // password stays on screen.
    for (QLineEdit* field : findChildren<QLineEdit*>())
        field->clear();
}

} // namespace Gui
