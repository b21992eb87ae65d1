#pragma once

#include "shared_types.h"

#include <QDialog>
#include <QFlags>
#include <QLocale>
#include <memory>

class QComboBox;
class QLabel;
class QPainter;
class QToolButton;
class SettingsController;

namespace Ui {
class SettingsDialog;
}

namespace korvane {
class LanguageMaster;
class VpnManager;
} // namespace korvane

/// The settings dialog: start with the system, automatic connection and location, the protocol,
/// the kill switch with lockdown and local-network sharing, the account with its logout and the
/// interface language on one tab, the About page on the other. Created once and only hidden when
/// closed. Most choices are stored on OK; a picked language, the logout, the kill-switch notice and
/// the update check act at once.
class SettingsDialog : public QDialog
{
    Q_OBJECT
public:
    SettingsDialog(korvane::VpnManager& vpnManager, SettingsController& settingsController,
                   korvane::LanguageMaster& languageMaster, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    /// Loads the settings, the account and the protocol choice into the widgets, before every
    /// showing. Emits nothing, except that the first filling of an unelevated run with the kill
    /// switch stored on asks whether to keep it.
    void fillUp();
    /// Leaves the About tab for the general one; any other tab stays.
    void selectSettingsTab();
    /// Makes the About tab current.
    void selectInformationTab();
    /// Renews every text after a language change; the protocol choice shown stays.
    void reTranslateUI();

    bool eventFilter(QObject* watched, QEvent* event) override;

public slots:
    /// Hides the dialog; nothing is stored.
    void reject() override;

signals:
    /// A language was picked in the list.
    void onLanguageApplySignal(QLocale::Language language);
    /// The About page's check found a newer build; the record is the one the check received.
    void checkNewVersionAppSignal(const LastVersionGettingResult& latest);
    /// The kill-switch box changed (Qt check state: 0 unticked, 2 ticked).
    void killSwitchChangState(int state);
    /// OK stored a protocol choice other than the one loaded.
    void settedNewProtocol();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private slots:
    void onKillswitchStateChanged(int state);
    void onOkClicked();
    void tabChanged(int index);
    void onMainTab();
    void onAboutProgrammTab();
    void onLogout();

private:
    void layOutSpacers();
    void fitToContents();
    void setConstructionTexts();
    void setAccountTexts();
    void fillUpLanguageCombobox();
    void fillUpProtocolsCombobox();
    void loadProtocolSettings();
    QFlags<ProtocolType> getSelectedProtocolTypes() const;
    bool checkProtocolsBeforeSave() const;
    bool storeLockdown();
    void onLanguageChosen(int index);
    void onCheckNewVersion();

    void markCurrentSelectedButton();
    void selectButton(QToolButton* button);

    void drawLineOnTheRight(QWidget* section, QLabel* title, int dx, int dy);
    void drawBorderAroundAuthimaticConnection();
    void drawBorderAroundAccountDetails();

    std::unique_ptr<Ui::SettingsDialog> ui;
    korvane::VpnManager& vpnManager;
    SettingsController& settingsController;
    korvane::LanguageMaster& languageMaster;
    QFlags<ProtocolType> loadedProtocolTypes;
    bool filledBefore = false;
};
