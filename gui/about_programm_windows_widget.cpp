/*
 * Composes the About page's labels from application properties and translations, and composes them
 * again whenever the language changes. reTranslateUI() also stores the box title and texts, so
 * each message box shows what the last translation pass left. The update button only emits a
 * signal; its receivers decide which box to show, and the button stays disabled while they run.
 */
#include "about_programm_windows_widget.h"

#include "ui_about_programm_windows_widget.h"
#include "utils.h"

#include "message_box.h"
#include "product.h"
#include <QCoreApplication>
#include <QDate>
#include <QEvent>

#include <QMessageBox>
#include <QVariant>

namespace {

// Both are read as strings from qApp; a property that was never set reads as an empty string, so
// its label shows nothing after the colon.
const char* const LOCALE_DATE_PROPERTY = "AppLocaleDateString";
const char* const BUILD_DATE_PROPERTY = "AppBuildDate";

/// The year the notice claims: the build's, so a build says the same in any later year.
QString copyrightYear()
{
    const QString buildDate = qApp->property(BUILD_DATE_PROPERTY).toString();
    // A date that fails ISO parsing gives an invalid QDate, whose year() is 0, so the notice would
    // then read 0.
    return QString::number(QDate::fromString(buildDate, Qt::ISODate).year());
}

} // namespace

AboutProgrammWindowsWidget::AboutProgrammWindowsWidget(QWidget* parent)
    : QWidget(parent), ui(utils::make_unique<Ui::AboutProgrammWindowsWidget>())
{
    // setupUi must come first, because reTranslateUI writes into the labels it creates.
    ui->setupUi(this);
    ui->logoWidget->setStyleSheet(QStringLiteral("QWidget {background: #353a45;}"));
    reTranslateUI();
    connect(ui->checkUpdateButton, &QPushButton::clicked, this,
            &AboutProgrammWindowsWidget::onCheckUpdateClicked);
}

AboutProgrammWindowsWidget::~AboutProgrammWindowsWidget() = default;

void AboutProgrammWindowsWidget::reTranslateUI()
{
    ui->versionLabel_->setText(
        QStringLiteral("%1 %2").arg(tr("label.version"), QCoreApplication::applicationVersion()));
    ui->buildDateLabel_->setText(QStringLiteral("%1: %2").arg(
        tr("label.release_date"), qApp->property(LOCALE_DATE_PROPERTY).toString()));
    ui->copyRightLabel->setText(QStringLiteral("%1 \u00a9 %2 %3")
                                    .arg(tr("label.copyright"), copyrightYear(),
                                         QString::fromLatin1(korvane::product::title)));
    boxTitle = tr("title.you_have_actual_version");
    latestVersionText = tr("message.you_have_actual_version");
    checkFailedText = tr("message.version_check_failed");
}

void AboutProgrammWindowsWidget::showYouHaveTheLatestVersion()
{
    korvane::MessageBox::tell(QMessageBox::NoIcon, boxTitle, latestVersionText);
}

void AboutProgrammWindowsWidget::showVersionCheckFailed()
{
    korvane::MessageBox::tell(QMessageBox::Warning, boxTitle, checkFailedText);
}

void AboutProgrammWindowsWidget::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange) {
        // The generated retranslateUi runs before reTranslateUI, so the composed texts are the
        // ones left on the labels; returning skips the base handler for this event.
        ui->retranslateUi(this);
        reTranslateUI();
        return;
    }
    QWidget::changeEvent(event);
}

void AboutProgrammWindowsWidget::onCheckUpdateClicked()
{
    // The check runs a local event loop; a second click meanwhile would start a second request.
    ui->checkUpdateButton->setEnabled(false);
    // Receivers on direct connections run before emit returns, so the button is enabled again only
    // after the check and its box are done.
    emit checkNewVersionAppSignal();
    ui->checkUpdateButton->setEnabled(true);
}
