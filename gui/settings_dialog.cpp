/*
 * Builds the settings dialog from its form, tightens the form's spacing and installs itself as
 * event filter on the section widgets and the button box. The filter draws the section separators
 * and frames and keeps the button box from retranslating. fillUp loads the stored settings, the
 * account and the protocol list into the widgets with their signals blocked, and it is meant to
 * run before each showing. onOkClicked checks the protocol choice and lockdown first, then writes
 * the rest through vpnManager and its settings. Closing or cancelling only hides the dialog, so
 * the same instance and its state are reused. reTranslateUI reapplies the texts that the form's
 * retranslation would otherwise overwrite.
 */
#include "settings_dialog.h"
#include "message_box.h"

#include "about_programm_windows_widget.h"
#include "controllers/run_permissions.h"
#include "controllers/settings_controller.h"
#include "i_platform.h"
#include "i_server_api.h"
#include "i_settings.h"
#include "language_master.h"
#include "log_categories.h"
#include "product.h"
#include "ui_settings_dialog.h"
#include "utils.h"
#include "utils/qt_tools.h"
#include "vpn_manager.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVariant>

namespace {

// Gap between a section title's text and the start of its separator line; the right margin below
// is where separators and the automatic-connection frame end.
const int separateLineMarginLeft = 10;
const int separateLineMarginRight = 18;
/// Where every section's title and rows start.
const int sectionIndent = 18;
const QRgb separateLineColor = 0xe7e7e7;
const int separateLineWidth = 2;
// How far the automatic-connection frame's left edge stands to the left of the check box.
const int groupBoxLeftBraketWidth = 10;
const QString tabBackColor = QStringLiteral("#e9e9e9");

// The dialog's minimum size and the size fitToContents always returns it to.
const int dialogWidth = 545;
const int dialogHeight = 640;
const int mainSettingsMaximumHeight = 250;
// Floor for the logout button's size; setAccountTexts widens it to fit the button's text.
const QSize logoutMinimumSize(75, 26);

// Application property read as an integer build number and compared with the update check's
// versionInt; an unset property converts to 0.
const char* const APPLICATION_VERSION_PROPERTY = "APPLICATION_VERSION_INT";

// Enables or greys out one row by index; it does nothing when the model is not a
// QStandardItemModel or when no item exists at that row.
void setComboBoxItemEnabled(QComboBox* combo, int index, bool enabled)
{
    qCDebug(korvane::lcGui) << "Combobox Index" << index << "enabled" << enabled;
    auto* model = qobject_cast<QStandardItemModel*>(combo->model());
    if (model == nullptr)
        return;
    if (QStandardItem* item = model->item(index, 0))
        item->setEnabled(enabled);
}

// Shared by every separator and frame so they all match in colour and width.
QPen separatorPen()
{
    return QPen(QColor(separateLineColor), separateLineWidth, Qt::SolidLine, Qt::SquareCap,
                Qt::BevelJoin);
}

} // namespace

SettingsDialog::SettingsDialog(korvane::VpnManager& vpnManager,
                               SettingsController& settingsController,
                               korvane::LanguageMaster& languageMaster, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      ui(utils::make_unique<Ui::SettingsDialog>()), vpnManager(vpnManager),
      settingsController(settingsController), languageMaster(languageMaster)
{
    ui->setupUi(this);

    // In the debug settings build the protocol combo box is disabled and the debug tab stays; in
    // any other build the debug tab is removed.
    const bool debugForm = settingsController.isDebugSettingsVersion();
    ui->selectProtocolComboBox->setEnabled(!debugForm);
    if (!debugForm)
        ui->tabs->removeTab(ui->tabs->indexOf(ui->tabDebugTestSettings));

    setConstructionTexts();
    // Both tab buttons stay hidden, although markCurrentSelectedButton still restyles them on each
    // tab change.
    ui->toolButtonMainTab->setVisible(false);
    ui->toolButtonAboutProgrammTab->setVisible(false);
    layout()->setContentsMargins(8, 10, 8, 0);
    layOutSpacers();

    // The form's section titles are bold; the dialog draws them in the normal weight.
    QWidget* const titles[] = {ui->labelMainSettingsTitle, ui->labelKillswitch, ui->labelAccount,
                               ui->labelConnectionSettings};
    for (QWidget* title : titles)
        QtTools::setBoldFont(title, false);
    // Paint events of these widgets go through eventFilter. widgetAccountDetails has no branch
    // there and paints normally; its frame is drawn while widgetAccount paints.
    for (QWidget* section : {ui->widgetMainSettings, ui->widgetKillswitch, ui->widgetAccount,
                             ui->widgetAccountDetails, ui->widgetConnectionSettings})
        section->installEventFilter(this);
    // Filtered only so that its LanguageChange events can be swallowed.
    ui->buttonBox->installEventFilter(this);

    // The kill-switch notes are drawn in black and wrap onto several lines.
    QPalette notes = ui->labelKillswitchNotes->palette();
    notes.setBrush(QPalette::WindowText, QBrush(Qt::black, Qt::SolidPattern));
    ui->labelKillswitchNotes->setPalette(notes);
    ui->labelKillswitchNotes->setWordWrap(true);

    ui->pushButtonLogout->setStyleSheet(
        QStringLiteral("QPushButton {border-color: #adadad;border-width : 1px;border-style: solid;"
                       "border-radius: 0px;background-color: #e1e1e1}"));

    ui->widgetAboutForMacos->setVisible(false);
    ui->widgetAboutWindows->setVisible(true);

    fillUpLanguageCombobox();
    connect(ui->widgetAboutWindows, &AboutProgrammWindowsWidget::checkNewVersionAppSignal, this,
            &SettingsDialog::onCheckNewVersion);

    // Minimum and starting size are the same, so the dialog never opens smaller than this.
    setMinimumSize(dialogWidth, dialogHeight);
    resize(dialogWidth, dialogHeight);
}

SettingsDialog::~SettingsDialog() = default;

// The form keeps roomy gaps for a larger window; the dialog is smaller and tightens them, so
// that every language fits in its size with the program's fonts.
void SettingsDialog::layOutSpacers()
{
    struct Gap
    {
        QSpacerItem* spacer;
        int width;
        int height;
        QSizePolicy::Policy horizontal;
        QSizePolicy::Policy vertical;
    };
    const QSizePolicy::Policy fixed = QSizePolicy::Fixed;
    const QSizePolicy::Policy minimum = QSizePolicy::Minimum;
    // Each entry gives a spacer, its width and height in pixels, and its horizontal and vertical
    // size policies, all passed to changeSize in the loop below.
    const Gap gaps[] = {
        {ui->spacerAboveButtons, 0, 11, minimum, minimum},
        {ui->spacerRightOfButtons, 7, 0, fixed, minimum},
        {ui->spacerBelowButtons, 0, 0, minimum, minimum},
        {ui->spacerAboveAccount, 0, 6, fixed, minimum},
        {ui->spacerAutoloadIndent, 10, 0, minimum, minimum},
        {ui->spacerAfterRunOnStart, 0, 0, fixed, minimum},
        {ui->spacerAfterAutoConnection, 0, 5, fixed, minimum},
        {ui->spacerLocationIndent, 4, 0, fixed, minimum},
        {ui->spacerBetweenLocations, 0, 0, fixed, minimum},
        {ui->spacerAfterLocations, 0, 19, QSizePolicy::Expanding, minimum},
        {ui->spacerAboveKillswitch, 0, 5, fixed, minimum},
        {ui->spacerAfterKillswitchNotes, 0, 6, fixed, minimum},
        {ui->spacerKillswitchIndent, 0, 0, minimum, minimum},
        {ui->spacerAccountTop, 19, 0, minimum, minimum},
        {ui->spacerEmailTop, 0, 4, fixed, minimum},
        {ui->spacerEmailBottom, 0, 4, fixed, minimum},
        {ui->spacerMailTop, 0, 4, fixed, minimum},
        {ui->spacerMailBottom, 0, 4, fixed, minimum},
        {ui->spacerAfterLogout, 3, 0, fixed, minimum},
        // Keeps an elided e-mail address clear of the logout button.
        {ui->horizontalSpacer_20, 8, 0, QSizePolicy::MinimumExpanding, minimum},
        {ui->verticalSpacer_5, 0, 12, minimum, fixed},
        {ui->verticalSpacer_8, 0, 8, minimum, fixed},
        {ui->verticalSpacer_12, 0, 6, minimum, fixed},
        {ui->horizontalSpacer_24, 40, 0, QSizePolicy::Expanding, minimum},
        {ui->verticalSpacer_26, 0, 13, minimum, minimum},
        {ui->horizontalSpacer_15, 40, 0, fixed, minimum},
        {ui->horizontalSpacer_16, 14, 0, fixed, minimum},
        {ui->horizontalSpacer_19, 14, 0, fixed, minimum},
    };
    for (const Gap& gap : gaps)
        gap.spacer->changeSize(gap.width, gap.height, gap.horizontal, gap.vertical);
    // Caps the general section's height so that it cannot take the room the later sections need.
    ui->widgetMainSettings->setMaximumHeight(mainSettingsMaximumHeight);
    ui->horizontalLayout->setContentsMargins(0, 8, 0, 8);
    // The account section's title and rows start where the other sections' titles do; its own
    // spacers keep the rows apart.
    ui->verticalLayout_8->setContentsMargins(sectionIndent, 0, sectionIndent, 0);
    ui->verticalLayout_8->setSpacing(0);
}

// Texts the dialog sets in place of the form's; the form's retranslation leaves them alone.
void SettingsDialog::setConstructionTexts()
{
    // The application version fills %1 of the translated text; field width 0 adds no padding.
    ui->labelVersion->setText(
        tr("label.version").arg(QCoreApplication::applicationVersion(), 0, QLatin1Char(' ')));
    ui->buttonBox->button(QDialogButtonBox::Ok)->setText(tr("label.ok"));
    ui->buttonBox->button(QDialogButtonBox::Cancel)->setText(tr("label.cancel"));
    ui->labelMainSettingsTitle->setText(tr("label.autoload"));
    ui->checkBoxRunOnStart->setText(tr("label.run_on_windows_startup"));
    ui->labelKillswitch->setText(tr("label.internet_killswitch"));
    ui->labelAccount->setText(tr("label.account"));
    // The product title is shown alone and is also substituted into the translated product label.
    const QString title = QString::fromLatin1(korvane::product::title);
    ui->label_15->setText(title);
    ui->label_17->setText(tr("label.product:").arg(title));
}

void SettingsDialog::setAccountTexts()
{
    ui->labelMail->setText(vpnManager.accountEmail());
    // The button keeps its least size and never gets narrower than its text: a long address
    // beside it gives way instead, elided. Its text and font are final by now.
    QPushButton* logout = ui->pushButtonLogout;
    // expandedTo keeps the larger value in each dimension. With a size hint 92 wide the floor
    // becomes 92x26; with a hint 60 wide it stays 75x26. The height always stays 26, because the
    // hint's height is passed as 0.
    logout->setMinimumSize(logoutMinimumSize.expandedTo({logout->sizeHint().width(), 0}));
    const int days = static_cast<int>(vpnManager.accountLeftDay());
    // A negative day count leaves the label blank instead of showing a number.
    ui->labelLeftDays->setText(days < 0 ? QString()
                                        : tr("label.left_days").arg(days, 0, 10, QLatin1Char(' ')));
    ui->labelStatus->setText(vpnManager.isAccountActive() ? tr("label.active")
                                                          : tr("label.not_active"));
}

void SettingsDialog::fillUpLanguageCombobox()
{
    QComboBox* combo = ui->selectLanguageComboBox;
    // Each row's data is the language's QLocale, which onLanguageChosen reads back.
    for (const korvane::LanguageInfo& info : languageMaster.getLanguageInfos())
        combo->addItem(info.displayName, info.locale);
    const int index =
        languageMaster.getLanguageIndexByName(vpnManager.settings().getSelectedLanguage());
    // A stored language that the list does not know (index below zero) falls back to the first
    // row.
    combo->setCurrentIndex(index < 0 ? 0 : index);
    // Connected only now, so that filling the list announces no language.
    connect(combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &SettingsDialog::onLanguageChosen);
}

void SettingsDialog::onLanguageChosen(int index)
{
    const QLocale locale = ui->selectLanguageComboBox->itemData(index, Qt::UserRole).toLocale();
    // Only the language part of the stored locale is sent; any country in it is dropped.
    emit onLanguageApplySignal(locale.language());
}

void SettingsDialog::fillUp()
{
    // Runs before setAccountTexts below, which reads the e-mail, the days left and the status from
    // vpnManager.
    vpnManager.receiveAccountInfo();
    korvane::ISettings& settings = vpnManager.settings();
    {
        // Loading shows the stored state; it is no change of the user's, so nothing is announced.
        const QSignalBlocker runOnStart(ui->checkBoxRunOnStart);
        const QSignalBlocker autoConnection(ui->checkBoxAutoConnection);
        const QSignalBlocker lastLocation(ui->radioButtonAutoConnectToLastLocation);
        const QSignalBlocker recommended(ui->radioButtonAutoConnectToRecomendedLocation);
        const QSignalBlocker killSwitch(ui->checkBoxKillswitch);
        const QSignalBlocker lockdown(ui->checkBoxBlockWhenDisconnected);
        const QSignalBlocker localNetwork(ui->checkBoxAllowLocalNetwork);
        ui->checkBoxRunOnStart->setChecked(vpnManager.platform().isRunOnStart());
        ui->checkBoxAutoConnection->setChecked(settings.isAutoConnection());
        // Exactly one of the two radio buttons is ticked, chosen by isAutoLocation.
        if (settings.isAutoLocation())
            ui->radioButtonAutoConnectToRecomendedLocation->setChecked(true);
        else
            ui->radioButtonAutoConnectToLastLocation->setChecked(true);
        ui->checkBoxKillswitch->setChecked(settings.isKillSwitch());
        ui->checkBoxBlockWhenDisconnected->setChecked(settings.isBlockWhenDisconnected());
        ui->checkBoxAllowLocalNetwork->setChecked(settings.isAllowLocalNetwork());
    }
    setAccountTexts();
    markCurrentSelectedButton();
    // The list is rebuilt before loadProtocolSettings, which selects the stored choice by the
    // rows' data.
    fillUpProtocolsCombobox();
    loadProtocolSettings();

    // A kill switch stored in an elevated run is confirmed once per run when this run may not
    // offer it; the answer acts as if the user had ticked the box.
    const bool firstFilling = !filledBefore;
    // Set before the check below, so only the first call of fillUp can reach the kill-switch
    // prompt.
    filledBefore = true;
    if (firstFilling && ui->checkBoxKillswitch->isChecked() &&
        !RunPermissions::isKillswitchAllowed())
        onKillswitchStateChanged(Qt::Checked);
}

void SettingsDialog::fillUpProtocolsCombobox()
{
    QComboBox* combo = ui->selectProtocolComboBox;
    const QSignalBlocker blocker(combo);
    // Rebuilt from empty each time. The row numbers passed to setComboBoxItemEnabled (1, 2, 3)
    // match the order of addItem, so the rows must keep this order.
    combo->clear();
    // Row 0 is the automatic choice and carries the whole ALL_PROTOCOLS set as its data; it is
    // never greyed out.
    combo->addItem(QObject::tr("label.auto_protocol"), static_cast<int>(ALL_PROTOCOLS));
    combo->addItem(QStringLiteral("IKEv2"), static_cast<int>(ProtocolType::IKEv2));
    setComboBoxItemEnabled(combo, 1, RunPermissions::isIKEv2Allowed());
    combo->addItem(QStringLiteral("OpenVPN UDP"), static_cast<int>(ProtocolType::OpenVpnUdp));
    setComboBoxItemEnabled(combo, 2, RunPermissions::isOpenVpnAllowed());
    combo->addItem(QStringLiteral("OpenVPN TCP"), static_cast<int>(ProtocolType::OpenVpnTcp));
    setComboBoxItemEnabled(combo, 3, RunPermissions::isOpenVpnAllowed());
    combo->repaint();
}

void SettingsDialog::loadProtocolSettings()
{
    korvane::ISettings& settings = vpnManager.settings();
    QFlags<ProtocolType> stored = settings.protocolTypes();
    // Outside the debug build, a stored set that utils::isOneFlagSetted rejects is replaced by
    // ALL_PROTOCOLS and written back to the settings at once.
    if (!settingsController.isDebugSettingsVersion() && !utils::isOneFlagSetted(stored)) {
        stored = ALL_PROTOCOLS;
        settings.setProtocolTypes(ALL_PROTOCOLS);
    }
    QComboBox* combo = ui->selectProtocolComboBox;
    const QSignalBlocker blocker(combo);
    // Compares the stored flags, as an int, with each row's data. With no match the index is -1
    // and no row is current, which getSelectedProtocolTypes then reports as empty flags.
    combo->setCurrentIndex(combo->findData(static_cast<int>(stored), Qt::UserRole,
                                           Qt::MatchExactly | Qt::MatchCaseSensitive));
    // Kept so that onOkClicked can tell whether the saved choice differs from the loaded one.
    loadedProtocolTypes = stored;
}

QFlags<ProtocolType> SettingsDialog::getSelectedProtocolTypes() const
{
    const QComboBox* combo = ui->selectProtocolComboBox;
    // No current row yields empty flags, which onOkClicked takes as "keep the stored choice".
    if (combo->currentIndex() < 0)
        return {};
    return QFlags<ProtocolType>(combo->currentData(Qt::UserRole).toInt());
}

bool SettingsDialog::checkProtocolsBeforeSave() const
{
    const QFlags<ProtocolType> selected = getSelectedProtocolTypes();
    // The automatic choice always passes, whatever this run permits.
    if (selected == ALL_PROTOCOLS)
        return true;
    // True when a picked protocol is one this run may no longer use. OpenVPN UDP and TCP share the
    // same permission.
    const bool withdrawn =
        (selected.testFlag(ProtocolType::IKEv2) && !RunPermissions::isIKEv2Allowed()) ||
        (selected.testFlag(ProtocolType::OpenVpnTcp) && !RunPermissions::isOpenVpnAllowed()) ||
        (selected.testFlag(ProtocolType::OpenVpnUdp) && !RunPermissions::isOpenVpnAllowed());
    if (!withdrawn)
        return true;
    korvane::MessageBox::Request request;
    request.title = QObject::tr("title.settings_confirmation");
    request.text = QObject::tr("warning.selected_protocol_not_allowed_save_anyway?");
    request.buttons = {korvane::MessageBox::Button::ok(),
                       {QObject::tr("action.cancel"), QMessageBox::RejectRole}};
    // Only the first button, OK (index 0), lets the save go on; any other answer keeps the dialog
    // open and stores nothing.
    return korvane::MessageBox::ask(request) == 0;
}

void SettingsDialog::onKillswitchStateChanged(int state)
{
    // Only a tick in a run that may not offer the kill switch asks first; every other change is
    // announced directly.
    if (!RunPermissions::isKillswitchAllowed() && state == Qt::Checked) {
        korvane::MessageBox::Request request;
        request.icon = QMessageBox::Warning;
        request.text = tr("label.killswitch_is_unavailable_want_to_continue");
        request.buttons = {{QString(), QMessageBox::YesRole, QMessageBox::Yes},
                           {QString(), QMessageBox::NoRole, QMessageBox::No}};
        // Index 0 is the Yes button: the tick stands and is announced as checked.
        if (korvane::MessageBox::ask(request) == 0) {
            emit killSwitchChangState(Qt::Checked);
            return;
        }
        // Stored as the dialog now shows it, even if the dialog is closed without OK. Unticking
        // runs this slot again with the unticked state, which is announced from there.
        vpnManager.setKillSwitch(false);
        ui->checkBoxKillswitch->setChecked(false);
        return;
    }
    emit killSwitchChangState(state);
}

// Lockdown first: lifting it may be refused, and then the dialog stays open with nothing stored.
bool SettingsDialog::storeLockdown()
{
    QCheckBox* box = ui->checkBoxBlockWhenDisconnected;
    // A refused change returns false. The box is then ticked again and the user is warned.
    if (vpnManager.setBlockWhenDisconnected(box->isChecked()))
        return true;
    box->setChecked(true);
    korvane::MessageBox::tell(QMessageBox::Warning, QString::fromLatin1(korvane::product::title),
                              tr("warning.unblocking_not_authorized"));
    return false;
}

void SettingsDialog::onOkClicked()
{
    // If either check fails, onOkClicked returns before anything below is stored, and the dialog
    // stays open.
    if (!checkProtocolsBeforeSave() || !storeLockdown())
        return;
    korvane::ISettings& settings = vpnManager.settings();
    vpnManager.platform().setRunOnStart(ui->checkBoxRunOnStart->isChecked());
    settings.setAutoConnection(ui->checkBoxAutoConnection->isChecked());
    settings.setAutoLocation(ui->radioButtonAutoConnectToRecomendedLocation->isChecked());
    vpnManager.setKillSwitch(ui->checkBoxKillswitch->isChecked());
    vpnManager.setAllowLocalNetwork(ui->checkBoxAllowLocalNetwork->isChecked());
    // A stored choice the list does not offer shows no current item; it is kept, never emptied.
    const QFlags<ProtocolType> selected = getSelectedProtocolTypes();
    if (selected != QFlags<ProtocolType>()) {
        settings.setProtocolTypes(selected);
        // The flags are compared as ints, so choosing IKEv2 after ALL_PROTOCOLS was loaded emits,
        // while OK on the unchanged choice stays silent.
        if (static_cast<int>(loadedProtocolTypes) != static_cast<int>(selected))
            emit settedNewProtocol();
    }
    // closeEvent turns this into hiding.
    close();
}

void SettingsDialog::onLogout()
{
    // Stored at once, without OK, so that the next login does not connect automatically.
    vpnManager.settings().setAutoConnection(false);
    vpnManager.disconnect();
    settingsController.logOut();
    close();
}

void SettingsDialog::onCheckNewVersion()
{
    const LastVersionGettingResult latest = vpnManager.getAPIService().receiveLastVersion();
    // Any non-zero code counts as a failed check; it is logged and shown on the About page.
    if (latest.code != 0) {
        qCWarning(korvane::lcGui) << "Update check failed with code" << latest.code
                                  << latest.message;
        ui->widgetAboutWindows->showVersionCheckFailed();
        return;
    }
    // With a build number of 120 and a versionInt of 121 the signal goes out; with equal numbers
    // the page says the build is the latest.
    if (qApp->property(APPLICATION_VERSION_PROPERTY).toInt() < latest.versionInt)
        emit checkNewVersionAppSignal(latest);
    else
        ui->widgetAboutWindows->showYouHaveTheLatestVersion();
}

void SettingsDialog::selectSettingsTab()
{
    if (ui->tabs->currentWidget() == ui->tabAboutProgramm)
        ui->tabs->setCurrentWidget(ui->tabCommon);
}

void SettingsDialog::selectInformationTab()
{
    ui->tabs->setCurrentWidget(ui->tabAboutProgramm);
}

void SettingsDialog::reTranslateUI()
{
    // retranslateUi puts the form's own texts back, so the dialog's construction and account texts
    // are applied again afterwards.
    ui->retranslateUi(this);
    setConstructionTexts();
    setAccountTexts();
    // Rebuilding the list translates the automatic row but clears the selection, so the row index
    // is saved first and restored with signals blocked. The debug build's list is left as it is.
    if (!settingsController.isDebugSettingsVersion()) {
        QComboBox* combo = ui->selectProtocolComboBox;
        const int current = combo->currentIndex();
        fillUpProtocolsCombobox();
        const QSignalBlocker blocker(combo);
        combo->setCurrentIndex(current);
    }
    if (isVisible())
        fitToContents();
}

void SettingsDialog::reject()
{
    // Hides without storing anything; choices made since fillUp stay in the widgets until the next
    // fillUp reloads them.
    hide();
}

void SettingsDialog::closeEvent(QCloseEvent* event)
{
    // The close is refused and the window is hidden instead, so the dialog and its widgets survive
    // for the next showing.
    event->ignore();
    hide();
}

void SettingsDialog::showEvent(QShowEvent* event)
{
    // Reset before the base class shows the window, so the dialog appears at its own size.
    fitToContents();
    QDialog::showEvent(event);
}

// Back to the dialog's own size whenever it is shown or its language changes: every language
// fits in it, so a longer text never leaves the dialog larger.
void SettingsDialog::fitToContents()
{
    resize(dialogWidth, dialogHeight);
}

void SettingsDialog::tabChanged(int)
{
    markCurrentSelectedButton();
}

void SettingsDialog::onMainTab()
{
    ui->tabs->setCurrentWidget(ui->tabCommon);
    markCurrentSelectedButton();
}

void SettingsDialog::onAboutProgrammTab()
{
    ui->tabs->setCurrentWidget(ui->tabAboutProgramm);
    markCurrentSelectedButton();
}

void SettingsDialog::markCurrentSelectedButton()
{
    if (ui->tabs->currentWidget() == ui->tabCommon)
        selectButton(ui->toolButtonMainTab);
    else if (ui->tabs->currentWidget() == ui->tabAboutProgramm)
        selectButton(ui->toolButtonAboutProgrammTab);
}

void SettingsDialog::selectButton(QToolButton* button)
{
    // The current tab's button gets the tab background and rounded top corners; the other button
    // is made transparent.
    for (QToolButton* each : {ui->toolButtonMainTab, ui->toolButtonAboutProgrammTab}) {
        if (each == button)
            each->setStyleSheet(QStringLiteral("QToolButton {border: transparent; background: %1;"
                                               "border-style:inset;border-top-left-radius: 5px;"
                                               "border-top-right-radius: 5px;}")
                                    .arg(tabBackColor));
        else
            each->setStyleSheet(QStringLiteral("QToolButton {background: transparent;}"));
    }
}

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event)
{
    // The button box would put Qt's own wording back on OK and Cancel after every language
    // change; their texts are the dialog's.
    if (watched == ui->buttonBox && event->type() == QEvent::LanguageChange)
        return true;
    // Only paint events reach the branches below. Returning true after drawing means these
    // widgets' own paint handling does not run.
    if (event->type() != QEvent::Paint)
        return false;
    if (watched == ui->widgetMainSettings) {
        drawLineOnTheRight(ui->widgetMainSettings, ui->labelMainSettingsTitle, 0, 0);
        drawBorderAroundAuthimaticConnection();
        return true;
    }
    if (watched == ui->widgetKillswitch) {
        drawLineOnTheRight(ui->widgetKillswitch, ui->labelKillswitch, 0, 0);
        return true;
    }
    if (watched == ui->widgetConnectionSettings) {
        drawLineOnTheRight(ui->widgetConnectionSettings, ui->labelConnectionSettings, 0, 0);
        return true;
    }
    if (watched == ui->widgetAccount) {
        // The account title's line sits one pixel lower than the other sections' lines.
        drawLineOnTheRight(ui->widgetAccount, ui->labelAccount, 0, 1);
        drawBorderAroundAccountDetails();
        return true;
    }
    return false;
}

// A line from just after the section title's text to the section's right margin, level with
// the middle of the text.
void SettingsDialog::drawLineOnTheRight(QWidget* section, QLabel* title, int dx, int dy)
{
    QPainter painter(section);
    painter.setPen(separatorPen());
    const QFontMetrics metrics = title->fontMetrics();
    const QRect place = title->geometry();
    // With the title at x 18, a text 80 pixels wide and dx 0, the line starts at 18 + 80 + 10 =
    // 108. In a section 500 wide it ends at 500 − 18 = 482.
    const int startX =
        place.left() + metrics.horizontalAdvance(title->text()) + separateLineMarginLeft + dx;
    const int endX = section->width() - separateLineMarginRight;
    // A font 16 high and a title top of 4 give y = 8 + 4 + 2 = 14, plus dy.
    const int y = metrics.height() / 2 + place.top() + 2 + dy;
    painter.drawLine(startX, y, endX, y);
}

// A frame round the automatic-connection options whose top edge runs through the middle of
// the check box and breaks where the box and its text stand.
void SettingsDialog::drawBorderAroundAuthimaticConnection()
{
    QWidget* section = ui->widgetMainSettings;
    const QCheckBox* box = ui->checkBoxAutoConnection;
    const QRect place = box->geometry();
    // The top edge runs one pixel below the check box's vertical middle.
    const int topY = place.top() + place.height() / 2 + 1;
    const int leftX = place.left() - groupBoxLeftBraketWidth;
    // Allows 20 pixels for the indicator and its gap before the text, and 3 after it. A box at x
    // 28 with text 120 wide resumes the edge at 28 + 20 + 120 + 3 = 171.
    const int textEndX = place.left() + 20 + box->fontMetrics().horizontalAdvance(box->text()) + 3;
    const int rightX = section->width() - separateLineMarginRight;
    // The bottom edge sits 11 pixels above the section's lower border.
    const int bottomY = section->height() - 11;

    QPainter painter(section);
    painter.setPen(separatorPen());
    // The left stub stops at the check box's left edge, leaving the gap for the box and its text.
    painter.drawLine(leftX, topY, place.left(), topY);
    painter.drawLine(textEndX, topY, rightX, topY);
    painter.drawLine(leftX, topY, leftX, bottomY);
    painter.drawLine(rightX, topY, rightX, bottomY);
    painter.drawLine(leftX, bottomY, rightX, bottomY);
}

void SettingsDialog::drawBorderAroundAccountDetails()
{
    // The details' geometry is used directly as coordinates on widgetAccount's painter.
    const QRect details = ui->widgetAccountDetails->geometry();
    const int left = details.left() - 1;
    const int top = details.top() - 1;
    const int right = left + details.width() + 2;
    // Details at (18, 30) sized 200x60 give a frame from (17, 29) to (219, 91), outside the
    // details on every side.
    const int bottom = top + details.height() + 2;

    QPainter painter(ui->widgetAccount);
    painter.setPen(separatorPen());
    painter.setBrush(Qt::NoBrush);
    painter.drawLine(left, top, right, top);
    painter.drawLine(left, bottom, right, bottom);
    painter.drawLine(left, top, left, bottom);
    painter.drawLine(right, top, right, bottom);
}
