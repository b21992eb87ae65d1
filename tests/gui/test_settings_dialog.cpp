// The settings dialog and its About page as real widgets on the offscreen platform, over the real
// core, the stand-in service and the real settings store in a folder of the test's own.

#include "about_programm_windows_widget.h"
#include "application.h"
#include "controllers/settings_controller.h"
#include "language_master.h"
#include "server_api.h"
#include "settings.h"
#include "settings_dialog.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/modal_box_answerer.h"
#include "support/gui/widget_room.h"
#include "support/stand_in_service.h"
#include "view_manager.h"
#include "vpn_manager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSignalSpy>
#include <QTabWidget>
#include <QToolButton>
#include <QTranslator>
#include <QtTest>
#include <memory>

using korvane::LanguageMaster;
using korvane::ServerApi;
using korvane::Settings;
using korvane::VpnManager;
using korvane::test::crampedWidgets;
using korvane::test::DesktopFixture;
using korvane::test::ModalBoxAnswerer;
using korvane::test::saveScreenshot;
using korvane::test::StandInService;

// Lets QVariant hold the update result, so the spy on checkNewVersionAppSignal can record it and
// updateCheck can read it back with value<LastVersionGettingResult>(); initTestCase registers it
// at run time as well.
Q_DECLARE_METATYPE(LastVersionGettingResult)

namespace {

// The one path whose reply updateCheck overrides and whose requests it counts; each click on the
// check button must ask for it exactly once.
const QString VERSION_PATH = QStringLiteral("/versions/windows/ru");
/// The dialog's own size, room for the kill switch's three options included.
const QSize DIALOG_SIZE(545, 640);

/// The protocol choice as the next start of the program would read it.
int storedProtocols()
{
    // A fresh Settings is made on every call, so the value comes from the store itself rather than
    // from any object the dialog or controller holds. It is cast to int so it compares directly
    // with the numbers in protocolChoice's rows.
    return static_cast<int>(Settings().protocolTypes());
}

// Builds a reply body in which only version_int varies. The rows of updateCheck pass two
// neighbouring numbers, and the dialog decides by comparing them against its own build whether to
// offer the version or to report that none is newer.
QString versionBody(int versionInt)
{
    // The url is the field updateCheck compares on the offered result. The version text and
    // changelog are only carried along.
    const QJsonObject data{
        {QStringLiteral("version"), QStringLiteral("9.9")},
        {QStringLiteral("version_int"), versionInt},
        {QStringLiteral("url"), QStringLiteral("https://127.0.0.1/korvane_9.9_amd64.deb")},
        {QStringLiteral("changelog"), QStringLiteral("notes")}};
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("data"), data}}).toJson(QJsonDocument::Compact));
}

/// One row per interface language, its short name in the column "language".
void addLanguageRows()
{
    // Both layout tests take their rows from here, so they cover the same five languages. The
    // count matches the five entries the language list is expected to hold.
    QTest::addColumn<QString>("language");
    for (const char* language : {"eng", "rus", "fra", "ger", "spa"})
        QTest::newRow(language) << QString::fromLatin1(language);
}

// Reads the item's flags from the combo's model, because QComboBox has no per-item enabled getter.
// A disabled row can still be the current index, as withdrawnOpenVpnIsGreyedAndAskedBeforeSaving
// shows.
bool itemEnabled(const QComboBox* combo, int row)
{
    return combo->model()->flags(combo->model()->index(row, 0)).testFlag(Qt::ItemIsEnabled);
}

} // namespace

// QtTest runs initTestCase once, then each slot between init and cleanup. The slots share the
// fixture, which stays up for the whole run, and the language master, controller and dialog, which
// each test rebuilds through build().
class TestSettingsDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void protocolChoice_data();
    void protocolChoice();
    void withdrawnOpenVpnIsGreyedAndAskedBeforeSaving();
    void killSwitchOnFirstFilling_data();
    void killSwitchOnFirstFilling();
    void lockdownAndLocalNetwork_data();
    void lockdownAndLocalNetwork();
    void pickedLanguageIsAnnouncedAndGermanRetranslates();
    void accountAndLogout();
    void aboutPageVersionAndLocalisedDate();
    void updateCheck_data();
    void updateCheck();
    void keepsItsSizeInEveryLanguage_data();
    void keepsItsSizeInEveryLanguage();
    void longEmailIsElidedAndLogoutStaysInItsBox_data();
    void longEmailIsElidedAndLogoutStaysInItsBox();

private:
    // Recreates the core, language master, controller and dialog over the current store. A test
    // writes the store first and then calls this.
    void build();
    // Clicks the real OK button, so the dialog's own accept path runs with its questions and
    // storing, instead of calling accept() directly.
    void clickOk();
    // Looks a widget up by object name anywhere under the dialog. qFatal ends the whole run when
    // the name is absent, so a renamed widget fails loudly instead of turning into a null
    // dereference.
    template <typename T> T* child(const char* name)
    {
        T* found = dialog->findChild<T*>(QLatin1String(name));
        if (!found)
            qFatal("no widget %s", name);
        return found;
    }
    QString text(const char* label) { return child<QLabel>(label)->text(); }

    DesktopFixture fixture;
    // Held by unique_ptr so build() can replace them and cleanup() can destroy them in a set
    // order: the dialog first, then the controller, then the language master. The dialog is
    // constructed with references to both.
    std::unique_ptr<LanguageMaster> languages;
    std::unique_ptr<SettingsController> controller;
    std::unique_ptr<SettingsDialog> dialog;
};

void TestSettingsDialog::initTestCase()
{
    // Both types travel as signal arguments that the QSignalSpy objects record. The first comes
    // from checkNewVersionAppSignal, the second from onLanguageApplySignal.
    qRegisterMetaType<LastVersionGettingResult>();
    qRegisterMetaType<QLocale::Language>();
    // The About page shows the date the application carries, the build's own; a fixed one keeps
    // the expected texts literal.
    qApp->setProperty("AppBuildDate", QStringLiteral("2021-01-20"));
    fixture.serviceTimeoutMs = 5000;
    // A failure here in initTestCase skips every test, since none can run without the fixture.
    QVERIFY2(fixture.start(), qPrintable(fixture.errorString()));
}

// The dialog shows which protocols and whether the kill switch may be used; a test withdraws
// what it needs withdrawn. Nothing here connects.
void TestSettingsDialog::init()
{
    // Each test starts without a core, so it can write the store before build() restarts the
    // fixture over it.
    QVERIFY(fixture.renewWithoutCore());
    // These allowances are static and outlive a test. Every test therefore starts with all three
    // allowed, and tests such as withdrawnOpenVpnIsGreyedAndAskedBeforeSaving take one back before
    // build().
    ServerApi::setIsIKEv2Allowed(true);
    ServerApi::setIsOpenVpnAllowed(true);
    ServerApi::setIsKillswitchAllowed(true);
}

// The dialog is built over what the store holds when a test calls this, as at a program start.
void TestSettingsDialog::build()
{
    // The fixture is restarted first so that the facade exists. The language master comes before
    // the dialog, which takes it by reference, and initStartupLanguage reads the stored language;
    // this is how longEmailIsElidedAndLogoutStaysInItsBox starts in a chosen language.
    fixture.restart();
    languages = std::make_unique<LanguageMaster>(fixture.facade->settings());
    languages->initStartupLanguage();
    controller = std::make_unique<SettingsController>(*fixture.facade, fixture.viewManager);
    dialog = std::make_unique<SettingsDialog>(*fixture.facade, *controller, *languages);
}

void TestSettingsDialog::cleanup()
{
    // The box counts are checked before anything is torn down. A box nobody expected, or an answer
    // queued for a box that never came, fails the test that just ran.
    QCOMPARE(fixture.boxes->unexpectedBoxes(), 0);
    QCOMPARE(fixture.boxes->pendingAnswers(), 0);
    // Destroyed in the reverse of build()'s order, so nothing outlives what it refers to. Only
    // then is the fixture released.
    dialog.reset();
    controller.reset();
    languages.reset();
    fixture.release();
    // Each language master leaves its translator with the application; the next one starts clean.
    qDeleteAll(qApp->findChildren<QTranslator*>());
}

void TestSettingsDialog::clickOk()
{
    // The button is fetched from the button box by its standard role, so the click still lands
    // after retranslation changes its text.
    QTest::mouseClick(child<QDialogButtonBox>("buttonBox")->button(QDialogButtonBox::Ok),
                      Qt::LeftButton);
}

void TestSettingsDialog::protocolChoice_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("afterFilling");
    QTest::addColumn<int>("shownIndex");
    QTest::addColumn<int>("picked");
    QTest::addColumn<int>("afterOk");
    QTest::addColumn<bool>("announced");

    // Each row gives the stored value written before build(), the store after fillUp(), the combo
    // index shown (-1 for none), the index picked (-1 for no pick), the store after OK, and
    // whether settedNewProtocol fires. In "two protocols become automatic", 3 is stored, fillUp()
    // rewrites it to 31 and shows index 0, and OK keeps 31 without announcing anything.
    QTest::newRow("automatic") << 31 << 31 << 0 << -1 << 31 << false;
    QTest::newRow("two protocols become automatic") << 3 << 31 << 0 << -1 << 31 << false;
    QTest::newRow("nothing becomes automatic") << 0 << 31 << 0 << -1 << 31 << false;
    QTest::newRow("IKEv2") << 1 << 1 << 1 << -1 << 1 << false;
    QTest::newRow("OpenVPN UDP") << 4 << 4 << 2 << -1 << 4 << false;
    // A stored value with no entry in the list leaves the combo at index -1, and OK keeps the
    // value untouched. The last row shows that picking index 0 from that state stores 31 and
    // announces the change.
    QTest::newRow("one protocol the list lacks is kept") << 8 << 8 << -1 << -1 << 8 << false;
    QTest::newRow("IKEv2 changed to OpenVPN TCP") << 1 << 1 << 1 << 3 << 2 << true;
    QTest::newRow("lacking one changed to automatic") << 8 << 8 << -1 << 0 << 31 << true;
}

void TestSettingsDialog::protocolChoice()
{
    QFETCH(int, stored);
    QFETCH(int, afterFilling);
    QFETCH(int, shownIndex);
    QFETCH(int, picked);
    QFETCH(int, afterOk);
    QFETCH(bool, announced);

    {
        // The store is written in its own scope, before build(), so the dialog starts from exactly
        // this value.
        Settings before;
        before.setProtocolTypes(QFlags<ProtocolType>(stored));
    }
    build();
    // The spy exists before fillUp() so an announcement made while filling would also be counted.
    // The false rows show that neither filling nor an unchanged OK announces.
    QSignalSpy newProtocol(dialog.get(), &SettingsDialog::settedNewProtocol);
    dialog->fillUp();
    dialog->show();
    auto* combo = child<QComboBox>("selectProtocolComboBox");

    // fillUp() itself may rewrite the store, before any click; the rows that turn into automatic
    // depend on this.
    QCOMPARE(storedProtocols(), afterFilling);
    QCOMPARE(combo->currentIndex(), shownIndex);
    // The list always has four entries, whatever is stored, with "Automatic" first.
    QCOMPARE(combo->count(), 4);
    QCOMPARE(combo->itemText(0), QStringLiteral("Automatic"));
    if (picked >= 0)
        combo->setCurrentIndex(picked);
    clickOk();

    QCOMPARE(storedProtocols(), afterOk);
    QCOMPARE(newProtocol.count(), announced ? 1 : 0);
    // OK closes the dialog in every row, including those where the protocol changed.
    QVERIFY(!dialog->isVisible());
}

void TestSettingsDialog::withdrawnOpenVpnIsGreyedAndAskedBeforeSaving()
{
    // OpenVPN is withdrawn before build(), so fillUp() greys rows 2 and 3. Rows 0 and 1 stay
    // selectable.
    ServerApi::setIsOpenVpnAllowed(false);
    {
        Settings before;
        before.setProtocolTypes(ProtocolType::OpenVpnUdp);
    }
    build();
    dialog->fillUp();
    dialog->show();
    auto* combo = child<QComboBox>("selectProtocolComboBox");
    QVERIFY(itemEnabled(combo, 0));
    QVERIFY(itemEnabled(combo, 1));
    QVERIFY(!itemEnabled(combo, 2));
    QVERIFY(!itemEnabled(combo, 3));
    // The stored OpenVPN UDP choice is still shown even though its row is greyed.
    QCOMPARE(combo->currentIndex(), 2);

    // Cancel keeps the dialog open and stores nothing, not even the other choices.
    child<QCheckBox>("checkBoxAutoConnection")->setChecked(true);
    // The answer is queued before the click because the box is modal; the answerer replies once
    // the box appears.
    fixture.boxes->answer(QStringLiteral("Cancel"));
    clickOk();
    // The recorded boxes accumulate over the test, so the second OK brings the count to 2.
    QCOMPARE(fixture.boxes->boxes().size(), 1);
    QCOMPARE(fixture.boxes->boxes().at(0).title, QStringLiteral("Changing the settings"));
    QVERIFY(fixture.boxes->boxes().at(0).text.startsWith(
        QStringLiteral("The connection may not work")));
    QVERIFY(dialog->isVisible());
    // The ticked auto-connection was not stored, because Cancel dropped the whole OK.
    QVERIFY(!Settings().isAutoConnection());

    fixture.boxes->answer(QStringLiteral("OK"));
    clickOk();
    QCOMPARE(fixture.boxes->boxes().size(), 2);
    QVERIFY(!dialog->isVisible());
    // Confirming keeps the greyed protocol and stores it together with the other choices.
    QCOMPARE(storedProtocols(), 4);
    QVERIFY(Settings().isAutoConnection());
}

void TestSettingsDialog::killSwitchOnFirstFilling_data()
{
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QList<int>>("announced");
    QTest::addColumn<bool>("ticked");

    // The columns are whether the kill switch is allowed, the answer queued for its question
    // (empty when no box may appear), the states killSwitchChangState announces, and whether the
    // box ends up ticked. Closing the box with Escape ends the same way as answering No.
    QTest::newRow("elevated: no question") << true << QString() << QList<int>{} << true;
    QTest::newRow("unelevated, answered No") << false << "No" << QList<int>{0} << false;
    QTest::newRow("unelevated, closed")
        << false << ModalBoxAnswerer::ESCAPE << QList<int>{0} << false;
    QTest::newRow("unelevated, answered Yes") << false << "Yes" << QList<int>{2} << true;
}

void TestSettingsDialog::killSwitchOnFirstFilling()
{
    QFETCH(bool, allowed);
    QFETCH(QString, answer);
    QFETCH(QList<int>, announced);
    QFETCH(bool, ticked);

    ServerApi::setIsKillswitchAllowed(allowed);
    {
        Settings before;
        // The kill switch is stored on, so fillUp() has to settle a state that the server may not
        // allow.
        before.setKillSwitch(true);
    }
    build();
    QSignalSpy states(dialog.get(), &SettingsDialog::killSwitchChangState);
    // An answer is queued only when a box is expected. Otherwise cleanup() would report it as
    // pending.
    if (!answer.isEmpty())
        fixture.boxes->answer(answer);
    dialog->fillUp();

    QList<int> seen;
    // Each spy entry is the signal's argument list, and its first argument is the announced state.
    for (const QList<QVariant>& each : states)
        seen << each.at(0).toInt();
    QCOMPARE(seen, announced);
    QCOMPARE(fixture.boxes->boxes().size(), answer.isEmpty() ? 0 : 1);
    if (!answer.isEmpty()) {
        QCOMPARE(fixture.boxes->boxes().at(0).title, QStringLiteral("KORVANE"));
        QCOMPARE(fixture.boxes->boxes().at(0).text,
                 QStringLiteral("The Killswitch is unavailable now. Continue?"));
    }
    auto* killSwitch = child<QCheckBox>("checkBoxKillswitch");
    QCOMPARE(killSwitch->isChecked(), ticked);

    // The answer is stored as the box shows it; later fillings show it again and neither ask
    // nor announce anything.
    QCOMPARE(Settings().isKillSwitch(), ticked);
    // The spy and the box record are emptied, so the second fillUp() is judged on its own.
    states.clear();
    fixture.boxes->clear();
    dialog->fillUp();
    QCOMPARE(killSwitch->isChecked(), ticked);
    QCOMPARE(states.count(), 0);
    QCOMPARE(fixture.boxes->boxes().size(), 0);
    QCOMPARE(Settings().isKillSwitch(), ticked);
    if (!ticked)
        return;

    // Unticking by hand is announced at once and stored by OK.
    dialog->show();
    // Clicks near the left edge at half height, where the indicator sits, rather than at the
    // centre of a box that may be wider than its indicator and text.
    QTest::mouseClick(killSwitch, Qt::LeftButton, {}, QPoint(8, killSwitch->height() / 2));
    QVERIFY(!killSwitch->isChecked());
    QCOMPARE(states.count(), 1);
    QCOMPARE(states.at(0).at(0).toInt(), 0);
    // The store still holds the old state: the click only announced the change, and OK is what
    // stores it.
    QVERIFY(Settings().isKillSwitch());
    clickOk();
    QVERIFY(!Settings().isKillSwitch());
}

void TestSettingsDialog::lockdownAndLocalNetwork_data()
{
    // The columns are the stored states of both options, which of them the test clicks, what the
    // authorizer answers, how often it must be asked, both stored states after OK, and how many
    // protectionSettingsChanged signals fire.
    QTest::addColumn<bool>("storedBlock");
    QTest::addColumn<bool>("storedLocal");
    QTest::addColumn<bool>("clickBlock");
    QTest::addColumn<bool>("clickLocal");
    QTest::addColumn<bool>("authorized");
    QTest::addColumn<int>("asked");
    QTest::addColumn<bool>("afterBlock");
    QTest::addColumn<bool>("afterLocal");
    QTest::addColumn<int>("announced");

    // Switching either on needs no authorization; only lifting the block asks.
    QTest::newRow("both switched on")
        << false << false << true << true << false << 0 << true << true << 2;
    QTest::newRow("local network off")
        << false << true << false << true << false << 0 << false << false << 1;
    QTest::newRow("lockdown off, authorized")
        << true << false << true << false << true << 1 << false << false << 1;
    QTest::newRow("lockdown off, refused")
        << true << true << true << true << false << 1 << true << true << 0;
    QTest::newRow("nothing changed")
        << true << true << false << false << false << 0 << true << true << 0;
}

// Both options as the user ticks them: what OK stores, when the block's lifting is authorized,
// and that a refusal stores nothing and keeps the dialog open with the block shown on.
void TestSettingsDialog::lockdownAndLocalNetwork()
{
    QFETCH(bool, storedBlock);
    QFETCH(bool, storedLocal);
    QFETCH(bool, clickBlock);
    QFETCH(bool, clickLocal);
    QFETCH(bool, authorized);
    QFETCH(int, asked);
    QFETCH(bool, afterBlock);
    QFETCH(bool, afterLocal);
    QFETCH(int, announced);

    {
        Settings before;
        before.setBlockWhenDisconnected(storedBlock);
        before.setAllowLocalNetwork(storedLocal);
    }
    build();
    int askedCount = 0;
    // Counts every authorization the facade asks for and answers with the row's value, so the test
    // can check both that the question is asked and what follows a refusal.
    fixture.facade->setAuthorizer([&] {
        ++askedCount;
        return authorized;
    });
    // Spies on the facade rather than the dialog, so only changes that reached the core are
    // counted.
    QSignalSpy changes(fixture.facade.get(), &VpnManager::protectionSettingsChanged);
    dialog->fillUp();
    dialog->show();
    auto* block = child<QCheckBox>("checkBoxBlockWhenDisconnected");
    auto* local = child<QCheckBox>("checkBoxAllowLocalNetwork");
    QCOMPARE(block->isChecked(), storedBlock);
    QCOMPARE(local->isChecked(), storedLocal);
    QCOMPARE(block->text(), QStringLiteral("Block the network while the VPN is not connected"));
    QCOMPARE(local->text(), QStringLiteral("Allow local network"));

    // A null entry stands for an option the row leaves alone. The block is always clicked before
    // the local network option.
    for (QCheckBox* box : {clickBlock ? block : nullptr, clickLocal ? local : nullptr})
        if (box)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    // Using != expresses that a click flips the stored state: stored true and clicked true gives
    // unticked.
    QCOMPARE(block->isChecked(), storedBlock != clickBlock);
    QCOMPARE(local->isChecked(), storedLocal != clickLocal);
    // Ticking stores nothing; OK does.
    QCOMPARE(Settings().isBlockWhenDisconnected(), storedBlock);
    // A refusal needs both a question and a no. In that case an error box is expected, so its
    // answer is queued before OK.
    const bool refused = asked > 0 && !authorized;
    if (refused)
        fixture.boxes->answer(QStringLiteral("OK"));
    clickOk();

    QCOMPARE(askedCount, asked);
    QCOMPARE(Settings().isBlockWhenDisconnected(), afterBlock);
    QCOMPARE(Settings().isAllowLocalNetwork(), afterLocal);
    QCOMPARE(changes.count(), announced);
    // The dialog stays open only after a refusal; every other row closes it.
    QCOMPARE(dialog->isVisible(), refused);
    QCOMPARE(fixture.boxes->boxes().size(), refused ? 1 : 0);
    if (refused) {
        QVERIFY(block->isChecked());
        QVERIFY(fixture.boxes->boxes().at(0).text.startsWith(
            QStringLiteral("Switching the block off was not authorized.")));
    }
}

void TestSettingsDialog::pickedLanguageIsAnnouncedAndGermanRetranslates()
{
    {
        Settings before;
        // OpenVPN TCP is stored so that, after retranslation, the protocol list can be checked to
        // still show index 3.
        before.setProtocolTypes(ProtocolType::OpenVpnTcp);
    }
    build();
    QSignalSpy picked(dialog.get(), &SettingsDialog::onLanguageApplySignal);
    auto* list = child<QComboBox>("selectLanguageComboBox");
    // The language list is filled when the dialog is built, before fillUp().
    QCOMPARE(list->count(), 5);
    QCOMPARE(list->currentIndex(), 0);
    QCOMPARE(list->itemText(3), QStringLiteral("Deutsch"));
    // Building the dialog selects a language without announcing it.
    QCOMPARE(picked.count(), 0);

    dialog->fillUp();
    dialog->show();
    QCOMPARE(child<QTabWidget>("tabs")->count(), 2);
    QCOMPARE(child<QTabWidget>("tabs")->tabText(0), QStringLiteral("Common"));
    QCOMPARE(child<QTabWidget>("tabs")->tabText(1), QStringLiteral("About"));
    QVERIFY(!child<QToolButton>("toolButtonMainTab")->isVisible());
    QVERIFY(!child<QToolButton>("toolButtonAboutProgrammTab")->isVisible());
    // Not signed in: no account, so no days and not active.
    QCOMPARE(text("labelLeftDays"), QString());
    QCOMPARE(text("labelStatus"), QStringLiteral("not active"));
    // Changing the index in code announces the pick at once, with the picked language as the
    // argument.
    list->setCurrentIndex(3);
    QCOMPARE(picked.count(), 1);
    QCOMPARE(picked.at(0).at(0).value<QLocale::Language>(), QLocale::German);

    // What the view manager does with the announcement.
    languages->changeLanguage(QLocale::German);
    // The dialog is retranslated only after the new translator is installed. processEvents() then
    // delivers the pending change events.
    dialog->reTranslateUI();
    QCoreApplication::processEvents();

    auto* tabs = child<QTabWidget>("tabs");
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Allgemein"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Über"));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Einstellungen"));
    auto* buttons = child<QDialogButtonBox>("buttonBox");
    // OK stays "OK" in German, while Cancel is translated.
    QCOMPARE(buttons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("OK"));
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Abbrechen"));
    QCOMPARE(text("labelMainSettingsTitle"), QStringLiteral("Autostart"));
    QCOMPARE(text("labelConnectionSettings"), QStringLiteral("Verbindungseinstellungen"));
    QCOMPARE(text("labelKillswitch"), QStringLiteral("Netzwerk-Killswitch"));
    QCOMPARE(text("labelAccount"), QStringLiteral("Konto"));
    QCOMPARE(child<QCheckBox>("checkBoxRunOnStart")->text(),
             QStringLiteral("Bei der Anmeldung starten"));
    QCOMPARE(text("labelStatus"), QStringLiteral("nicht aktiv"));
    auto* protocols = child<QComboBox>("selectProtocolComboBox");
    QCOMPARE(protocols->itemText(0), QStringLiteral("Automatisch"));
    QCOMPARE(protocols->currentIndex(), 3);
    QCOMPARE(child<QPushButton>("checkUpdateButton")->text(),
             QStringLiteral("Nach Updates suchen"));
    QCOMPARE(text("versionLabel_"), QStringLiteral("Version ") + qApp->applicationVersion());
    // The fixed build date from initTestCase, formatted the German way.
    QCOMPARE(text("buildDateLabel_"), QStringLiteral("Aktualisiert am: Mittwoch, 20. Januar 2021"));
    // The pick alone changed the stored language, before any OK.
    QCOMPARE(Settings().getSelectedLanguage(), QStringLiteral("ger"));
    // The list keeps the languages' own names.
    QCOMPARE(list->itemText(0), QStringLiteral("English"));

    // Cancel does not take the language back.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(Settings().getSelectedLanguage(), QStringLiteral("ger"));
}

void TestSettingsDialog::accountAndLogout()
{
    build();
    QVERIFY(fixture.facade->loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD)
                .success);
    // Auto-connection is stored on here, so the test can see the logout clear it.
    fixture.facade->settings().setAutoConnection(true);
    QVERIFY(!Settings().token().isEmpty());

    dialog->fillUp();
    dialog->show();
    QCOMPARE(text("labelMail"), QString::fromLatin1(StandInService::DEMO_EMAIL));
    // An address that fits is shown whole, with no tool tip repeating it.
    QCOMPARE(child<QLabel>("labelMail")->toolTip(), QString());
    // Either of two day counts is accepted. On a mismatch, the message shows the text that was
    // actually there.
    QVERIFY2(QRegularExpression(QStringLiteral("^(29|30) days$"))
                 .match(text("labelLeftDays"))
                 .hasMatch(),
             qPrintable(text("labelLeftDays")));
    QCOMPARE(text("labelStatus"), QStringLiteral("active"));
    QVERIFY(child<QCheckBox>("checkBoxAutoConnection")->isChecked());

    // Whatever else was changed is not stored by the logout.
    child<QCheckBox>("checkBoxRunOnStart")->setChecked(true);
    // The logout closes the dialog, asks the view manager for the login page once, and clears the
    // token both in the store and in the API. The run-on-start box ticked just before is never
    // applied.
    QTest::mouseClick(child<QPushButton>("pushButtonLogout"), Qt::LeftButton);

    QVERIFY(!dialog->isVisible());
    QCOMPARE(fixture.viewManager.calls, QStringList{QStringLiteral("goToLogin")});
    Settings after;
    QVERIFY(!after.isAutoConnection());
    QVERIFY(after.token().isEmpty());
    QVERIFY(fixture.api->token().isEmpty());
    QVERIFY(!fixture.facade->platform().isRunOnStart());
}

void TestSettingsDialog::aboutPageVersionAndLocalisedDate()
{
    build();
    dialog->fillUp();
    // The About tab is chosen before show(), so the dialog opens on it.
    dialog->selectInformationTab();
    dialog->show();
    QCOMPARE(child<QTabWidget>("tabs")->currentWidget()->objectName(),
             QStringLiteral("tabAboutProgramm"));
    QCOMPARE(text("versionLabel_"), QStringLiteral("Version ") + qApp->applicationVersion());
    QCOMPARE(text("buildDateLabel_"), QStringLiteral("Updated on: Wednesday, January 20, 2021"));
    // The build's year, not the year the program happens to run in.
    QCOMPARE(text("copyRightLabel"), QStringLiteral("Copyright \u00a9 2021 KORVANE"));

    // The same retranslation steps as in the German test, here with French.
    languages->changeLanguage(QLocale::French);
    dialog->reTranslateUI();
    QCoreApplication::processEvents();
    QCOMPARE(text("buildDateLabel_"), QStringLiteral("Mis à jour le: mercredi 20 janvier 2021"));
    QCOMPARE(child<QPushButton>("checkUpdateButton")->text(),
             QStringLiteral("Rechercher des mises à jour"));

    // The general entry leaves the About tab; a second one keeps the general tab.
    dialog->selectSettingsTab();
    // Tabs are identified by object name, which retranslation leaves unchanged.
    QCOMPARE(child<QTabWidget>("tabs")->currentWidget()->objectName(), QStringLiteral("tabCommon"));
}

void TestSettingsDialog::updateCheck_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<int>("offered");

    // Each reply object holds the body and, optionally, a status. boxText is the message expected
    // in a box, empty for none; offered is the version_int expected on the offered result, or 0
    // when nothing is offered.
    QTest::newRow("newer build is passed on")
        << QJsonObject{{QStringLiteral("body"), versionBody(12311)}} << QString() << 12311;
    QTest::newRow("same build") << QJsonObject{{QStringLiteral("body"), versionBody(12310)}}
                                << QStringLiteral("You have the latest version.") << 0;
    // A failed status, a body without version data and an empty body all lead to the same failure
    // message.
    QTest::newRow("service error")
        << QJsonObject{{QStringLiteral("status"), 500}, {QStringLiteral("body"), "oops"}}
        << QStringLiteral("The update check failed. Check your Internet connection and try again.")
        << 0;
    QTest::newRow("no version in the reply")
        << QJsonObject{{QStringLiteral("body"), "{\"error\": \"x\", \"message\": \"no\"}"}}
        << QStringLiteral("The update check failed. Check your Internet connection and try again.")
        << 0;
    QTest::newRow("empty reply")
        << QJsonObject{{QStringLiteral("body"), QString()}}
        << QStringLiteral("The update check failed. Check your Internet connection and try again.")
        << 0;
}

void TestSettingsDialog::updateCheck()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QString, boxText);
    QFETCH(int, offered);

    build();
    // The override is installed before the dialog is built and filled, so every request on the
    // path gets this reply.
    QVERIFY(fixture.service.overrideReply(VERSION_PATH, reply));
    dialog->fillUp();
    dialog->selectInformationTab();
    dialog->show();
    // Drops the requests logged so far, so requestedPaths() counts only what the click asks for.
    fixture.service.skipLoggedRequests();
    QSignalSpy offers(dialog.get(), &SettingsDialog::checkNewVersionAppSignal);
    if (!boxText.isEmpty())
        fixture.boxes->answer(QStringLiteral("OK"));

    auto* check = child<QPushButton>("checkUpdateButton");
    QTest::mouseClick(check, Qt::LeftButton);

    // One request per click, whatever the reply.
    QCOMPARE(fixture.service.requestedPaths().count(VERSION_PATH), 1);
    QCOMPARE(offers.count(), offered ? 1 : 0);
    if (offered) {
        const auto latest = offers.at(0).at(0).value<LastVersionGettingResult>();
        QCOMPARE(latest.versionInt, offered);
        QCOMPARE(latest.url, QStringLiteral("https://127.0.0.1/korvane_9.9_amd64.deb"));
    }
    QCOMPARE(fixture.boxes->boxes().size(), boxText.isEmpty() ? 0 : 1);
    if (!boxText.isEmpty()) {
        QCOMPARE(fixture.boxes->boxes().at(0).text, boxText);
        QCOMPARE(fixture.boxes->boxes().at(0).title, QStringLiteral("Check for update"));
    }
    // The button is usable again once the check has ended, on every outcome.
    QVERIFY(check->isEnabled());
}

// Both tabs in every language with the program's own fonts: the dialog keeps its size, comes
// back to it after another language, gives every text the room it needs inside the window, and
// its section titles stand in one column. A picture of each tab is saved for a person to look at.
void TestSettingsDialog::keepsItsSizeInEveryLanguage_data()
{
    addLanguageRows();
}

void TestSettingsDialog::keepsItsSizeInEveryLanguage()
{
    QFETCH(QString, language);
    build();
    // The fonts the running program gives the dialog.
    ViewManager::useDialogFont(dialog.get());
    QCOMPARE(QFontInfo(child<QLabel>("labelAccount")->font()).family(),
             QStringLiteral("Montserrat"));
    // Signs in so the account row carries real text while the sizes are checked.
    QVERIFY(fixture.facade->loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD)
                .success);
    // The view manager's reaction to a picked language.
    connect(dialog.get(), &SettingsDialog::onLanguageApplySignal, this,
            [this](QLocale::Language picked) {
                languages->changeLanguage(picked);
                dialog->reTranslateUI();
            });
    auto* list = child<QComboBox>("selectLanguageComboBox");
    // Shown in the language, then in the longest one, then in the language again.
    for (const QString& shown : {language, QStringLiteral("ger"), language}) {
        dialog->fillUp();
        dialog->selectSettingsTab();
        dialog->show();
        // The short name is turned into the list row, and setting that row emits the pick that the
        // connection above applies.
        list->setCurrentIndex(languages->getLanguageIndexByName(shown));
        QCoreApplication::processEvents();
        QCOMPARE(dialog->size(), DIALOG_SIZE);
        dialog->hide();
    }

    dialog->show();
    // The general tab comes first, since the last pass selected it; the About tab only after
    // selectInformationTab().
    for (const char* tab : {"common", "about"}) {
        if (qstrcmp(tab, "about") == 0)
            dialog->selectInformationTab();
        // Layout changes travel up the widget tree as posted events.
        QTRY_COMPARE(crampedWidgets(dialog.get()), QStringList());
        QCOMPARE(dialog->size(), DIALOG_SIZE);
        // saveScreenshot yields a path, and an empty one counts as a failure.
        QVERIFY(!saveScreenshot(
                     dialog.get(),
                     QStringLiteral("settings_dialog_%1_%2").arg(QLatin1String(tab), language))
                     .isEmpty());
    }

    // Each title's left edge is mapped into the dialog's coordinates. A set of one value means
    // every title starts at the same x.
    QSet<int> titleColumns;
    for (const char* title :
         {"labelMainSettingsTitle", "labelConnectionSettings", "labelSelectProtocol",
          "labelKillswitch", "labelAccount", "selectLanguageLabel"})
        titleColumns << child<QLabel>(title)->mapTo(dialog.get(), QPoint()).x();
    QCOMPARE(titleColumns.size(), 1);
    dialog->hide();
}

void TestSettingsDialog::longEmailIsElidedAndLogoutStaysInItsBox_data()
{
    addLanguageRows();
}

// An address far wider than the account row: the row shows its start and its end with an
// ellipsis between, the whole address in the tool tip, and the logout button keeps its place
// inside the account box in every language.
void TestSettingsDialog::longEmailIsElidedAndLogoutStaysInItsBox()
{
    QFETCH(QString, language);
    // An address far wider than the account row in any of the five languages.
    const QString address = QStringLiteral("first.middle.last.name.of.a.subscriber.with.a.very.long"
                                           ".address@subdomain.of.a.rather.long.mail.example.org");
    // A start in the language.
    Settings().setSelectedLanguage(language);
    build();
    ViewManager::useDialogFont(dialog.get());
    // The account is read at sign-in and kept.
    const QJsonObject account{
        {QStringLiteral("data"), QJsonObject{{QStringLiteral("email"), address}}}};
    // Replaces the /user reply, so the sign-in below reads this address instead of the demo one.
    QVERIFY(fixture.service.overrideReply(
        QStringLiteral("/user"),
        {{QStringLiteral("body"),
          QString::fromUtf8(QJsonDocument(account).toJson(QJsonDocument::Compact))}}));
    QVERIFY(fixture.facade->loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD)
                .success);
    dialog->fillUp();
    dialog->selectSettingsTab();
    dialog->show();
    // Waits until the window is exposed, so the geometry below is the laid-out one.
    QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));

    auto* mail = child<QLabel>("labelMail");
    auto* logout = child<QPushButton>("pushButtonLogout");
    auto* box = child<QWidget>("widgetAccountDetails");
    // Gives a widget's rectangle in the account box's coordinates, whatever lies between the two
    // in the widget tree.
    const auto inBox = [box](const QWidget* widget) {
        return QRect(widget->mapTo(box, QPoint()), widget->size());
    };
    // Retried because the layout settles through posted events.
    QTRY_VERIFY(box->rect().contains(inBox(logout)));
    QVERIFY(!saveScreenshot(dialog.get(), QStringLiteral("settings_dialog_long_email_") + language)
                 .isEmpty());
    // Keeps a gap of more than 8 pixels between the address and the logout button.
    QVERIFY(inBox(mail).right() + 8 < inBox(logout).left());
    // The logout button is not squeezed below the width its text needs.
    QVERIFY(logout->width() >= logout->sizeHint().width());
    QCOMPARE(crampedWidgets(dialog.get()), QStringList());
    QCOMPARE(dialog->size(), DIALOG_SIZE);

    const QString shown = mail->text();
    // 0x2026 is the horizontal ellipsis. The check that follows requires text both before and
    // after it.
    const int cut = shown.indexOf(QChar(0x2026));
    QVERIFY2(cut > 0 && cut < shown.size() - 1, qPrintable(shown));
    // The kept head must be a prefix of the address and the kept tail a suffix, so no middle part
    // survives in the wrong place.
    QVERIFY2(address.startsWith(shown.left(cut)), qPrintable(shown));
    QVERIFY2(address.endsWith(shown.mid(cut + 1)), qPrintable(shown));
    // The shortened text fits inside the label's own width.
    QVERIFY(mail->fontMetrics().horizontalAdvance(shown) <= mail->width());
    QCOMPARE(mail->toolTip(), address);
}

int main(int argc, char** argv)
{
    // The program's own Application type is created instead of using QTEST_MAIN. qExec then runs
    // the slots in the order they are declared.
    Application app(argc, argv);
    TestSettingsDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_dialog.moc"
