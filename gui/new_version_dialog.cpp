#include "new_version_dialog.h"

#include "installer_download.h"
#include "message_box.h"
#include "os/update_installer.h"
#include "product.h"
#include "server_api.h"
#include "ui_new_version_dialog.h"
#include "update_hand_over.h"
#include "utils/qt_tools.h"
#include "vpn_manager.h"

#include "log_categories.h"
#include <QCoreApplication>
#include <QDebug>
#include <QFontMetrics>
#include <QLayout>
#include <QPushButton>
#include <QVariant>
#include <memory>

namespace {

const QColor LOGO_BACKGROUND(54, 58, 69);
/// Without a change log the dialog is this wide and exactly as high as its contents.
constexpr int COMPACT_WIDTH = 545;
/// Room on each side of a button's text, so that no language's text runs over its edges.
constexpr int BUTTON_TEXT_PADDING = 16;

} // namespace

bool hasNewVersionForDevice(const LastVersionGettingResult& record)
{
    const int own = qApp->property("APPLICATION_VERSION_INT").toInt();
    return own < record.versionInt;
}

NewVersionDialog::NewVersionDialog(QWidget* parent) : QDialog(parent), ui(new Ui::NewVersionDialog)
{
    ui->setupUi(this);
    setWindowTitle(QString::fromLatin1(korvane::product::title));
    m_formMinimumSize = minimumSize();
    m_formMaximumSize = maximumSize();
    QFont dialogFont = font();
    dialogFont.setFamily(QStringLiteral("Montserrat"));
    setFont(dialogFont);
    ui->logoBackground->setColor(LOGO_BACKGROUND);
    QtTools::setLabelFontColor(ui->offeredVersionLabel, Qt::white);
    ui->label_5->setText(QString());

    ui->pushButtonSetup->setStyleSheet(
        QStringLiteral("QPushButton {background: #9ab856;border-radius: 3px;}"));
    QtTools::setSemiboldFont(ui->pushButtonSetup);
    ui->pushButtonSetupLater->setStyleSheet(
        QStringLiteral("QPushButton {background: #888888;border-radius: 3px;}"));
    QtTools::setSemiboldFont(ui->pushButtonSetupLater);
    ui->pushButtonCancel->setStyleSheet(
        QStringLiteral("QPushButton {background: #d14d40;border-radius: 3px;}"));
    QtTools::setSemiboldFont(ui->pushButtonCancel);
    for (QPushButton* button :
         {ui->pushButtonSetup, ui->pushButtonSetupLater, ui->pushButtonCancel}) {
        const int textWidth = button->fontMetrics().horizontalAdvance(button->text());
        button->setMinimumWidth(qMax(button->minimumWidth(), textWidth + 2 * BUTTON_TEXT_PADDING));
    }

    setProgressIndicatorVisibility(false);
    // A window of its own, not a dialog-type one, so the window manager offers to minimise it.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
}

NewVersionDialog::~NewVersionDialog() = default;

void NewVersionDialog::setVpnManager(korvane::VpnManager* vpnManager)
{
    m_vpnManager = vpnManager;
}

void NewVersionDialog::setUpdateInstaller(std::shared_ptr<korvane::os::UpdateInstaller> installer)
{
    m_installer = std::move(installer);
}

void NewVersionDialog::reportInstallFailure()
{
    const QString reason = korvane::UpdateHandOver(m_installer).takeInstallFailure();
    if (!reason.isEmpty())
        tellUser(tr("warning.update_install_failed").arg(reason));
}

bool NewVersionDialog::checkUpdate()
{
    // The program's own client, when there is one, asks over the connections it keeps.
    std::unique_ptr<korvane::ServerApi> ownApi;
    if (!m_vpnManager)
        ownApi = std::make_unique<korvane::ServerApi>();
    IServerApi& api = m_vpnManager ? m_vpnManager->getAPIService() : *ownApi;
    const LastVersionGettingResult record = api.receiveLastVersion();
    if (record.code != 0) {
        qCWarning(korvane::lcUpdate) << "The latest version could not be read:" << record.message;
        return false;
    }
    return checkUpdate(record);
}

bool NewVersionDialog::checkUpdate(const LastVersionGettingResult& record)
{
    if (!hasNewVersionForDevice(record))
        return false;
    lastVersion = record;
    showOfferedVersion(record.version);
    setProgressIndicatorVisibility(false);
    ui->progressBar->setValue(0);
    if (record.changelog.isEmpty()) {
        ui->changeLogQFrame->hide();
        fitToTexts();
    } else {
        // A compact offer earlier in the run does not squeeze this one, and the form's limits
        // leave the buttons of every language their room.
        const QSize contents(layout()->totalMinimumSize().width(), 0);
        setMinimumSize(m_formMinimumSize.expandedTo(contents));
        setMaximumSize(m_formMaximumSize.expandedTo(contents));
        ui->changeLogQFrame->show();
        ui->changeLogPlainTextEdit->setPlainText(record.changelog);
    }
    return exec() == QDialog::Accepted;
}

// Measured by the layout at the compact width, with the font each text is drawn in, so that
// every line of the texts, the offered version and the buttons get their room.
void NewVersionDialog::fitToTexts()
{
    QLayout* contents = layout();
    const int height =
        qMax(contents->totalHeightForWidth(COMPACT_WIDTH), contents->totalMinimumSize().height());
    const QSize compact(COMPACT_WIDTH, height);
    setMinimumSize(compact);
    setMaximumSize(compact);
    resize(compact);
}

// The user sees which build is offered before agreeing to install it. The text comes from the
// service: plain text, one line, cut to the logo's width.
void NewVersionDialog::showOfferedVersion(const QString& version)
{
    QLabel* label = ui->offeredVersionLabel;
    const QString line = tr("label.offered_version").arg(version.simplified());
    label->setText(label->fontMetrics().elidedText(line, Qt::ElideRight, ui->label_5->width()));
    label->setHidden(version.simplified().isEmpty());
}

void NewVersionDialog::setProgressIndicatorVisibility(bool visible)
{
    ui->progressBar->setVisible(visible);
    ui->pushButtonCancel->setVisible(visible);
    ui->pushButtonSetup->setVisible(!visible);
    ui->pushButtonSetupLater->setVisible(!visible);
}

void NewVersionDialog::reject()
{
    if (m_downloading) {
        cancelDownload();
        return;
    }
    QDialog::reject();
}

void NewVersionDialog::startDownload()
{
    if (m_downloading)
        return;
    setProgressIndicatorVisibility(true);
    korvane::UpdateHandOver handOver(m_installer);
    const QUrl packageUrl(lastVersion.url);
    if (!korvane::UpdatePackage::isPackageAddress(packageUrl)) {
        qCWarning(korvane::lcUpdate)
            << "The offered update is not a package of the program:" << packageUrl;
        tellUser(tr("warning.update_address_refused"));
        QDialog::reject();
        return;
    }
    const QUrl service(korvane::ServiceAddresses::fromEnvironment().api);
    korvane::InstallerDownload package(service);
    korvane::InstallerDownloadLimits signatureLimits;
    signatureLimits.maxBytes = korvane::UpdatePackage::MAX_SIGNATURE_BYTES;
    korvane::InstallerDownload signature(service, signatureLimits);
    connect(&package, &korvane::InstallerDownload::progress, this,
            [this](qint64 received, qint64 total) {
                // A total of -1 (not announced) gives a negative value, which the bar ignores.
                ui->progressBar->setValue(total == 0 ? 100 : int(received * 100 / total));
            });
    const QMetaObject::Connection cancelPackage =
        connect(this, &NewVersionDialog::signalCancelDownload, &package,
                &korvane::InstallerDownload::cancel);
    const QMetaObject::Connection cancelSignature =
        connect(this, &NewVersionDialog::signalCancelDownload, &signature,
                &korvane::InstallerDownload::cancel);

    m_downloading = true;
    korvane::InstallerDownload::Result result = package.run(packageUrl, handOver.packagePath());
    if (result.outcome == korvane::InstallerDownload::Outcome::Done)
        result = signature.run(
            QUrl(lastVersion.url + QString::fromLatin1(korvane::UpdateHandOver::SIGNATURE_SUFFIX)),
            handOver.signaturePath());
    m_downloading = false;
    disconnect(cancelPackage);
    disconnect(cancelSignature);

    using Outcome = korvane::InstallerDownload::Outcome;
    if (result.outcome != Outcome::Done)
        handOver.removePackage();
    if (result.outcome == Outcome::Cancelled) {
        // The user who cancelled knows it: no box follows.
        QDialog::reject();
        return;
    }
    if (result.outcome != Outcome::Done) {
        qCWarning(korvane::lcUpdate) << "The update was not downloaded:" << result.reason;
        tellUser(result.outcome == Outcome::Refused ? tr("warning.update_address_refused")
                                                    : tr("warning.update_download_failed"));
        QDialog::reject();
        return;
    }
    if (handOverPackage(handOver))
        accept();
    else
        QDialog::reject();
}

bool NewVersionDialog::handOverPackage(korvane::UpdateHandOver& handOver)
{
    const korvane::UpdatePackage::Check check = handOver.checkPackage();
    if (!check.valid) {
        tellUser(check.signedByPublisher ? tr("warning.update_not_applicable")
                                         : tr("warning.update_not_trusted"));
        return false;
    }
    using Outcome = korvane::os::InstallRequest::Outcome;
    const korvane::os::InstallRequest request = handOver.requestInstall();
    if (request.outcome != Outcome::Started) {
        tellUser(request.outcome == Outcome::NotAuthorized ? tr("warning.update_not_authorized")
                 : request.outcome == Outcome::Refused     ? tr("warning.update_not_applicable")
                                                           : tr("warning.update_not_started"));
        return false;
    }
    qCInfo(korvane::lcUpdate).noquote() << "Installing version" << request.version;
    // The launcher waits for the program to quit and the install to end, then starts the
    // program again.
    QString reason;
    if (!handOver.startRelay(reason)) {
        tellUser(tr("warning.update_not_started"));
        return false;
    }
    if (m_vpnManager) {
        const OperationResult disconnected = m_vpnManager->disconnect();
        if (!disconnected.success)
            qCWarning(korvane::lcUpdate)
                << "Disconnecting before the update failed:" << disconnected.message;
    }
    return true;
}

void NewVersionDialog::dontDownload()
{
    reject();
}

void NewVersionDialog::cancelDownload()
{
    emit signalCancelDownload();
}

void NewVersionDialog::tellUser(const QString& text)
{
    korvane::MessageBox::tell(QMessageBox::Warning, QString::fromLatin1(korvane::product::title),
                              text);
}
