#pragma once

#include "shared_types.h"

#include <QDialog>
#include <memory>

namespace Ui {
class NewVersionDialog;
}

namespace korvane {
class UpdateHandOver;
class VpnManager;
namespace os {
class UpdateInstaller;
}
} // namespace korvane

/// Offers a newer build of the program, downloads its package and signature with progress and
/// Cancel, checks them and hands the package over; an accepted dialog means the program should
/// quit now.
class NewVersionDialog : public QDialog
{
    Q_OBJECT
public:
    explicit NewVersionDialog(QWidget* parent = nullptr);
    ~NewVersionDialog() override;

    /// The tunnel that an accepted update takes down before the program quits; none by default.
    void setVpnManager(korvane::VpnManager* vpnManager);
    /// What installs the package; the helper when none is set.
    void setUpdateInstaller(std::shared_ptr<korvane::os::UpdateInstaller> installer);
    /// Tells the user once why the last install failed, when it did.
    void reportInstallFailure();

    /// Asks the service for the latest version and offers it when it is newer; true when the user
    /// chose Install and the package was handed over.
    bool checkUpdate();
    /// Offers a record in hand when it is newer than the program; true as checkUpdate().
    bool checkUpdate(const LastVersionGettingResult& record);
    /// True shows the download's progress and Cancel, false the choice of Install or later.
    void setProgressIndicatorVisibility(bool visible);

    /// Escape and the close box cancel a download in progress instead of closing at once.
    void reject() override;

signals:
    void signalCancelDownload();

private slots:
    void startDownload();
    void dontDownload();
    void cancelDownload();

private:
    void fitToTexts();
    void showOfferedVersion(const QString& version);
    bool handOverPackage(korvane::UpdateHandOver& handOver);
    void tellUser(const QString& text);

    std::unique_ptr<Ui::NewVersionDialog> ui;
    LastVersionGettingResult lastVersion;
    korvane::VpnManager* m_vpnManager = nullptr;
    std::shared_ptr<korvane::os::UpdateInstaller> m_installer;
    bool m_downloading = false;
    /// The form's size limits, which an offer without a change log replaces.
    QSize m_formMinimumSize;
    QSize m_formMaximumSize;
};

/// True when the program's APPLICATION_VERSION_INT is lower than the record's version number.
bool hasNewVersionForDevice(const LastVersionGettingResult& record);
