// The whole program in one process, built as its entry builds it, driven as a user drives it: by
// the widgets' object names, the tray menu's entries and answers to its message boxes. The real
// core connects over OpenVPN to the network lab's server. The outer run, root in the lab's client
// namespace on a private system bus (the launcher builds both), starts korvane-helper and judges;
// each test function does its work as an unprivileged user whose program acts through the helper,
// and asks the outer run for the few acts only root may do (RootErrands).

#include "application.h"
#include "main_window.h"
#include "resources/gui_resources.h"
#include "settings.h"
#include "support/gui/modal_box_answerer.h"
#include "support/gui/whole_program.h"
#include "support/lab_fixture.h"
#include "support/lab_service.h"
#include "support/network_leftovers.h"
#include "support/program_run.h"
#include "support/root_errands.h"
#include "support/temporary_user_dirs.h"
#include "support/user_inner_run.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QtTest>
#include <functional>
#include <memory>

using namespace korvane::test;

namespace {

const int INNER_LIMIT_MS = 240000;
const int CONNECT_LIMIT_MS = 60000;
const int CUT_LIMIT_MS = 20000;
const int CUT_SERVICE_TIMEOUT_MS = 3000;
const QString CONNECTED_TITLE = QStringLiteral("KORVANE (Germany) - Connected");
const QString DISCONNECTED_TITLE = QStringLiteral("KORVANE (Germany) - Disconnected");

QString labValue(const char* key)
{
    return LabEnv::current().value(QString::fromLatin1(key));
}

/// Makes the next public-IP lookup answer with the client's own address, unprotected: to the
/// keeper, the tunnel leaks.
bool nextLookupLeaks()
{
    const QJsonObject body{{QStringLiteral("ip"), labValue("KORVANE_LAB_CLIENT_ADDR")},
                           {QStringLiteral("protected"), false},
                           {QStringLiteral("country_code"), QStringLiteral("US")}};
    const QJsonObject override{
        {QStringLiteral("path"), QUrl(labValue("KORVANE_IP_URL")).path() + QStringLiteral("/json")},
        {QStringLiteral("body"),
         QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))},
        {QStringLiteral("times"), 1}};
    return StandInClient(LabEnv::current())
        .control({{QStringLiteral("override"), QJsonArray{override}}});
}

/// What the status page, the window title and the tray say at one moment.
struct Looks
{
    QString title;
    QString tray;
    QImage trayPicture;
    QString connection;
    QString protection;
    bool protectionGreen = false;
    QString address;
    bool addressCaption = false;
    bool flag = false;
    QString country;

    static Looks of(WholeProgram& program)
    {
        Looks looks;
        looks.title = program.window()->windowTitle();
        auto* tray = program.window()->findChild<QSystemTrayIcon*>(QStringLiteral("trayIcon"));
        looks.tray = tray->toolTip();
        looks.trayPicture = tray->icon().pixmap(32, 32).toImage();
        looks.connection = program.find<QLabel>("labelIsConnested")->text();
        looks.protection = program.find<QLabel>("labelIsProtected")->text().trimmed();
        looks.protectionGreen = program.find<QWidget>("isProtectedBackground")
                                    ->styleSheet()
                                    .contains(QLatin1String("#91C51B"));
        looks.address = program.find<QPushButton>("pushButtonIp")->text();
        looks.addressCaption = program.find<QLabel>("labelYourIp")->isVisibleTo(program.window());
        looks.flag = program.find<QLabel>("labelBigFlag")->isVisibleTo(program.window());
        looks.country = program.find<QLabel>("labelCountryName")->text();
        return looks;
    }
};

/// What the connection left in the namespace, read by the root outer run.
QStringList leftovers()
{
    return RootErrands::networkLeftovers();
}

QImage trayPicture(const char* name)
{
    return QIcon(QStringLiteral(":/pictures/tray_icon/%1.png").arg(QLatin1String(name)))
        .pixmap(32, 32)
        .toImage();
}

} // namespace

class TestWholeProgram : public QObject
{
    Q_OBJECT

private slots:
    void fromSplashToExit();
    void killSwitchCutAndItsUntickQuestion();
    void killSwitchEpisodeOnThePageTitleAndTray();

private:
    /// Outer run: starts the helper and runs the current function as the allowed user.
    void runAsUser();
    /// Opens the settings from the tray, unticks the kill switch, answers its question YES and
    /// saves.
    void untickKillSwitchAnsweringYes(WholeProgram& program, ModalBoxAnswerer& boxes);
    /// The tray's Exit, confirmed; waits until the quit road is done.
    void exitFromTray(WholeProgram& program, ModalBoxAnswerer& boxes, const QString& question);
};

void TestWholeProgram::runAsUser()
{
    KORVANE_RUN_AS_USER(INNER_LIMIT_MS);
}

void TestWholeProgram::untickKillSwitchAnsweringYes(WholeProgram& program, ModalBoxAnswerer& boxes)
{
    QDialog* settings = program.settingsDialog();
    QVERIFY(settings);
    boxes.answer(QStringLiteral("YES"));
    whenModal(settings, [settings] {
        auto* killSwitch = settings->findChild<QCheckBox*>(QStringLiteral("checkBoxKillswitch"));
        killSwitch->setFocus();
        QTest::keyClick(killSwitch, Qt::Key_Space);
        QTest::mouseClick(settings->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))
                              ->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
    });
    program.trayEntry("action.settings")->trigger();
}

void TestWholeProgram::exitFromTray(WholeProgram& program, ModalBoxAnswerer& boxes,
                                    const QString& question)
{
    const int seen = boxes.boxes().size();
    boxes.answer(QStringLiteral("OK"));
    program.trayEntry("action.exit")->trigger();
    QCOMPARE(boxes.boxes().size(), seen + 1);
    QCOMPARE(boxes.boxes().last().text, question);
    QTRY_VERIFY_WITH_TIMEOUT(program.forcedExit.isFinished(), 15000);
    QVERIFY(program.vpn.connection().mode() != korvane::ConnectionChain::Connected);
    QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(QLatin1Char('\n'))));
    const PublicIp after = fetchPublicIp(LabEnv::current());
    QVERIFY2(after.answered, qPrintable(after.error));
    QVERIFY(!after.isProtected);
}

void TestWholeProgram::fromSplashToExit()
{
    if (!RootErrands::available()) {
        runAsUser();
        return;
    }
    assertNotHostNetns();
    QVERIFY(runsAsUserThroughHelper());
    TemporaryUserDirs dirs;
    QVERIFY(latestVersionIsThisOne());
    korvane::Settings().setProtocolTypes(ProtocolType::OpenVpnUdp);
    ModalBoxAnswerer boxes;
    WholeProgram program;

    QVERIFY(program.start());
    QCOMPARE(program.pages,
             (QStringList{QStringLiteral("SplashScreen"), QStringLiteral("LoginWidget")}));
    QVERIFY(program.window()->isVisible());

    // Signing in as a user does: the two fields, then Return.
    QTest::keyClicks(program.find<QLineEdit>("lineEditEmail"),
                     QString::fromLatin1(StandInService::DEMO_EMAIL));
    QTest::keyClicks(program.find<QLineEdit>("lineEditPassword"),
                     QString::fromLatin1(StandInService::DEMO_PASSWORD));
    QTest::keyClick(program.find<QLineEdit>("lineEditPassword"), Qt::Key_Return);
    QTRY_COMPARE(program.page(), QStringLiteral("StatusWidget"));
    QCOMPARE(program.find<QPushButton>("pushButtonIp")->text(),
             labValue("KORVANE_LAB_CLIENT_ADDR"));

    QTest::mouseClick(program.find<QPushButton>("pushButtonConnect"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(program.window()->windowTitle(), CONNECTED_TITLE, CONNECT_LIMIT_MS);
    QTRY_VERIFY(program.find<QPushButton>("pushButtonDisconnect")->isVisible());
    QCOMPARE(program.find<QPushButton>("pushButtonIp")->text(), labValue("KORVANE_LAB_EXIT_ADDR"));
    QVERIFY(fetchPublicIp(LabEnv::current()).isProtected);

    // The tray's first entry offers the disconnect while connected.
    QAction* trayConnect = program.trayEntry("action.connect");
    QVERIFY(trayConnect && trayConnect->isVisible());
    QCOMPARE(trayConnect->text(), QStringLiteral("Disconnect"));
    trayConnect->trigger();
    QCOMPARE(program.vpn.connection().mode(), korvane::ConnectionChain::Disconnected);
    QTRY_COMPARE(program.window()->windowTitle(), DISCONNECTED_TITLE);
    QTRY_VERIFY(program.find<QPushButton>("pushButtonConnect")->isVisible());
    QTRY_VERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(QLatin1Char('\n'))));

    // A language picked in the settings applies at once to the pages and the tray menu.
    QDialog* settings = program.settingsDialog();
    QVERIFY(settings);
    whenModal(settings, [settings] {
        auto* languages = settings->findChild<QComboBox*>(QStringLiteral("selectLanguageComboBox"));
        for (int i = 0; i < languages->count(); ++i)
            if (languages->itemData(i).toLocale().language() == QLocale::German)
                languages->setCurrentIndex(i);
        QTest::mouseClick(settings->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))
                              ->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
    });
    program.trayEntry("action.settings")->trigger();
    QVERIFY(!settings->isVisible());
    QCOMPARE(program.trayEntry("action.exit")->text(), QStringLiteral("Beenden"));
    QCOMPARE(program.trayEntry("action.settings")->text(), QStringLiteral("Einstellungen"));
    QCOMPARE(program.trayEntry("action.connect")->text(), QStringLiteral("Verbinden"));
    QCOMPARE(program.find<QPushButton>("pushButtonConnect")->text(), QStringLiteral("Verbinden"));
    QCOMPARE(anyWidget<QPushButton>("pushButtonEnter")->text(), QStringLiteral("Anmelden"));
    QCOMPARE(program.vpn.settings().getSelectedLanguage(), QStringLiteral("ger"));

    exitFromTray(program, boxes, QStringLiteral("Möchten Sie KORVANE wirklich beenden?"));
    QCOMPARE(boxes.unexpectedBoxes(), 0);
}

void TestWholeProgram::killSwitchCutAndItsUntickQuestion()
{
    if (!RootErrands::available()) {
        runAsUser();
        return;
    }
    assertNotHostNetns();
    QVERIFY(runsAsUserThroughHelper());
    TemporaryUserDirs dirs;
    QVERIFY(latestVersionIsThisOne());
    // A resumed sign-in with the automatic connection and the kill switch on.
    QVERIFY(saveSignIn(true, ProtocolType::OpenVpnUdp));
    korvane::Settings().setKillSwitch(true);
    ModalBoxAnswerer boxes;
    WholeProgram program;
    // While the network is cut every service request waits out its bound (the settings dialog
    // reads the account when it opens): a short one keeps the test quick.
    program.api.setTimeout(CUT_SERVICE_TIMEOUT_MS);

    QVERIFY(program.start());
    QCOMPARE(program.pages,
             (QStringList{QStringLiteral("SplashScreen"), QStringLiteral("StatusWidget")}));
    QTRY_COMPARE_WITH_TIMEOUT(program.window()->windowTitle(), CONNECTED_TITLE, CONNECT_LIMIT_MS);

    // The keeper's next check reads a leak: the kill switch cuts the network and says so.
    boxes.answer(QStringLiteral("OK"));
    QVERIFY(nextLookupLeaks());
    QVERIFY(boxes.waitForBoxes(1, CUT_LIMIT_MS));
    QCOMPARE(boxes.boxes().first().title, QStringLiteral("Attention"));
    QCOMPARE(boxes.boxes().first().text, QStringLiteral("Killswitch is triggered."));
    QCOMPARE(program.vpn.connection().mode(), korvane::ConnectionChain::Failed);
    QVERIFY(leftovers().contains(QStringLiteral("nft table inet korvane")));
    QVERIFY(!fetchPublicIp(LabEnv::current(), 1500).answered);

    // Unticking the kill switch asks whether to give the network back; yes does.
    untickKillSwitchAnsweringYes(program, boxes);
    QCOMPARE(boxes.boxes().size(), 2);
    QCOMPARE(boxes.boxes().last().text, QStringLiteral("Should network adapters be enabled?"));
    QCOMPARE(boxes.boxes().last().answer, QStringLiteral("YES"));
    QVERIFY(!program.vpn.settings().isKillSwitch());
    QVERIFY2(leftovers().isEmpty(), qPrintable(leftovers().join(QLatin1Char('\n'))));
    QVERIFY(fetchPublicIp(LabEnv::current()).answered);

    exitFromTray(program, boxes, QStringLiteral("Do you really want to quit KORVANE?"));
    QCOMPARE(boxes.unexpectedBoxes(), 0);
}

void TestWholeProgram::killSwitchEpisodeOnThePageTitleAndTray()
{
    if (!RootErrands::available()) {
        runAsUser();
        return;
    }
    assertNotHostNetns();
    QVERIFY(runsAsUserThroughHelper());
    TemporaryUserDirs dirs;
    QVERIFY(latestVersionIsThisOne());
    QVERIFY(saveSignIn(false, ProtocolType::OpenVpnUdp));
    korvane::Settings().setKillSwitch(true);
    ModalBoxAnswerer boxes;
    // A short check period, so the break is noticed soon after the servers go.
    korvane::ConnectionChain::Timing timing;
    timing.keeper.periodMs = 500;
    WholeProgram program(timing);
    program.api.setTimeout(CUT_SERVICE_TIMEOUT_MS);
    const QString exitAddress = labValue("KORVANE_LAB_EXIT_ADDR");
    const QString clientAddress = labValue("KORVANE_LAB_CLIENT_ADDR");

    QVERIFY(program.start());
    QCOMPARE(program.page(), QStringLiteral("StatusWidget"));
    QTest::mouseClick(program.find<QPushButton>("pushButtonConnect"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(program.window()->windowTitle(), CONNECTED_TITLE, CONNECT_LIMIT_MS);
    Looks looks = Looks::of(program);
    QCOMPARE(looks.tray, QStringLiteral("KORVANE - Connected"));
    QCOMPARE(looks.trayPicture, trayPicture("logo-connected"));
    QCOMPARE(looks.protection, QStringLiteral("Protected"));
    QVERIFY(looks.protectionGreen);
    QCOMPARE(looks.address, exitAddress);
    QCOMPARE(looks.country, QStringLiteral("Germany"));

    // The servers go. What everything says is read at the cut itself, before the tunnel is
    // taken down and before the box.
    QVector<Looks> atTheCut;
    QObject::connect(&program.vpn.connection(), &korvane::ConnectionChain::networkCut,
                     program.window(), [&] { atTheCut << Looks::of(program); });
    boxes.answer(QStringLiteral("OK"));
    QVERIFY(RootErrands::ask(RootErrand::BreakServers).ok);
    QVERIFY(boxes.waitForBoxes(1, CONNECT_LIMIT_MS));
    QCOMPARE(boxes.boxes().first().text, QStringLiteral("Killswitch is triggered."));
    QCOMPARE(atTheCut.size(), 1);
    const QString cutTitle = QStringLiteral("KORVANE (Germany) - Using Killswitch");
    for (const Looks& seen : {atTheCut.first(), Looks::of(program)}) {
        QCOMPARE(seen.title, cutTitle);
        QCOMPARE(seen.tray, QStringLiteral("KORVANE - Using Killswitch"));
        QCOMPARE(seen.trayPicture, trayPicture("logo-disconnected"));
        QCOMPARE(seen.connection, QStringLiteral("Disconnected"));
        QCOMPARE(seen.protection, QStringLiteral("Unprotected"));
        QVERIFY(!seen.protectionGreen);
        QCOMPARE(seen.address, QStringLiteral("Using Killswitch"));
        QVERIFY(!seen.addressCaption);
        QVERIFY(!seen.flag);
    }
    QVERIFY(program.find<QPushButton>("pushButtonConnect")->isVisible());
    QVERIFY(!fetchPublicIp(LabEnv::current(), 1500).answered);
    QVERIFY(RootErrands::ask(RootErrand::RestoreServers).ok);

    // Unticked and answered YES: the network is back and the page shows it as it is.
    untickKillSwitchAnsweringYes(program, boxes);
    QCOMPARE(boxes.boxes().size(), 2);
    QCOMPARE(boxes.boxes().last().text, QStringLiteral("Should network adapters be enabled?"));
    QVERIFY(fetchPublicIp(LabEnv::current()).answered);
    looks = Looks::of(program);
    QCOMPARE(looks.title, DISCONNECTED_TITLE);
    QCOMPARE(looks.tray, QStringLiteral("KORVANE - Disconnected"));
    QCOMPARE(looks.trayPicture, trayPicture("logo-disconnected"));
    QCOMPARE(looks.protection, QStringLiteral("Unprotected"));
    QVERIFY(!looks.protectionGreen);
    QCOMPARE(looks.address, clientAddress);
    QVERIFY(looks.addressCaption);
    QVERIFY(looks.flag);
    QCOMPARE(looks.country, program.vpn.getCountryName());

    // A new connect: protected, in green, with the exit's address and country.
    QTest::mouseClick(program.find<QPushButton>("pushButtonConnect"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(program.window()->windowTitle(), CONNECTED_TITLE, CONNECT_LIMIT_MS);
    looks = Looks::of(program);
    QCOMPARE(looks.tray, QStringLiteral("KORVANE - Connected"));
    QCOMPARE(looks.trayPicture, trayPicture("logo-connected"));
    QCOMPARE(looks.connection, QStringLiteral("Connected"));
    QCOMPARE(looks.protection, QStringLiteral("Protected"));
    QVERIFY(looks.protectionGreen);
    QCOMPARE(looks.address, exitAddress);
    QVERIFY(looks.flag);
    QCOMPARE(looks.country, QStringLiteral("Germany"));

    QTest::mouseClick(program.find<QPushButton>("pushButtonDisconnect"), Qt::LeftButton);
    QTRY_COMPARE(program.window()->windowTitle(), DISCONNECTED_TITLE);
    looks = Looks::of(program);
    QCOMPARE(looks.tray, QStringLiteral("KORVANE - Disconnected"));
    QCOMPARE(looks.protection, QStringLiteral("Unprotected"));
    QCOMPARE(looks.address, clientAddress);

    exitFromTray(program, boxes, QStringLiteral("Do you really want to quit KORVANE?"));
    QCOMPARE(boxes.unexpectedBoxes(), 0);
}

int main(int argc, char** argv)
{
    korvane::initGuiResources();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    Application app(argc, argv);
    TestWholeProgram test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_whole_program.moc"
