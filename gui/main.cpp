#include "application.h"
#include "forced_exit.h"
#include "language_master.h"
#include "logger.h"
#include "os/linux/invoking_user.h"
#include "os/linux/syslog_event_log.h"
#include "program_launch_checker.h"
#include "resources/gui_resources.h"
#include "server_api.h"
#include "settings.h"
#include "termination_signals.h"
#include "vpn_manager.h"
#include "warning_box.h"
#include "windows_platform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QTranslator>
#include <memory>

namespace {

const char INSTANCE_NAME[] = "korvane";
const char INSTANCE_TITLE[] = "KORVANE";

// The core does not exist yet when the single-instance check runs, so its box gets a translator
// of the saved language (English when none is saved) of its own.
bool anotherInstanceRuns()
{
    QTranslator translator;
    {
        korvane::Settings saved;
        korvane::LanguageMaster languages(saved);
        const int index = languages.getLanguageIndexByName(saved.getSelectedLanguage());
        translator.load(languages.getLanguageInfos().value(qMax(index, 0)).translationPath);
    }
    QCoreApplication::installTranslator(&translator);
    const bool runs = ProgramLaunchChecker::checkDlg(
        QString::fromLatin1(INSTANCE_NAME), QString::fromLatin1(INSTANCE_TITLE),
        [](const QString& title, const QString& text) {
            showWarningBox(title, text, QMessageBox::NoButton);
        });
    QCoreApplication::removeTranslator(&translator);
    return runs;
}

// Where the system log listens when it is not at its usual place (containers, tests).
void useLogSocketFromEnvironment()
{
    const QString socketPath = qEnvironmentVariable("KORVANE_LOG_SOCKET");
    if (!socketPath.isEmpty())
        korvane::Logger::setEventLog(std::make_unique<korvane::os::SyslogEventLog>(socketPath));
}

void withdrawAdministratorFeatures()
{
    qWarning() << "Korvane runs without administrator rights (no CAP_NET_ADMIN): OpenVPN and the "
                  "kill switch are withdrawn";
    korvane::ServerApi::setIsKillswitchAllowed(false);
    korvane::ServerApi::setIsOpenVpnAllowed(false);
    showWarningBox(
        QCoreApplication::translate("Application", "title.application_name"),
        QCoreApplication::translate("Application", "warning.running_without_admin_permissions"),
        QMessageBox::Ok);
}

// Until the desktop pages exist, the program resumes the previous sign-in itself and connects
// when the settings ask for an automatic connection, as the pages' start-up would.
void resumeWithoutPages(korvane::VpnManager& vpnManager)
{
    if (!vpnManager.tryAutoLoginOnRestart()) {
        qInfo() << "No saved sign-in could be resumed";
        return;
    }
    qInfo() << "Signed in again with the saved token";
    korvane::ISettings& settings = vpnManager.settings();
    if (settings.isFirstRun() || !settings.isAutoConnection())
        return;
    const OperationResult connected = vpnManager.connect();
    if (connected.success)
        qInfo() << "Connected to" << vpnManager.vpnServers().currServer().name;
    else
        qWarning() << "Automatic connection failed:" << connected.message;
}

} // namespace

int main(int argc, char** argv)
{
    korvane::initGuiResources();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setFallbackSessionManagementEnabled(false);
    useLogSocketFromEnvironment();
    qInstallMessageHandler(korvane::messageHandler);
    // The copy that pkexec started keeps the settings and data of the user who asked for it.
    korvane::os::InvokingUser::adopt();

    const bool isAdmin = korvane::WindowsPlatform::isRunningAsAdministrator();
    if (!isAdmin && korvane::WindowsPlatform::elevateToAdmin())
        return 0;

    Application app(argc, argv);
    TerminationSignals terminationSignals;

    // Before the core: building the connection chain hangs up a dial-up connection, which in a
    // second instance would be the first one's.
    if (anotherInstanceRuns() || terminationSignals.isRequested())
        return 0;

    korvane::ServerApi serverApi;
    korvane::VpnManager vpnManager(serverApi);
    ForcedExit forcedExit(vpnManager);
    QObject::connect(&terminationSignals, &TerminationSignals::quitRequested, &forcedExit,
                     &ForcedExit::run);
    if (terminationSignals.isRequested())
        forcedExit.run();

    korvane::LanguageMaster languageMaster(vpnManager.settings());
    languageMaster.initStartupLanguage();

    qInfo() << "Korvane is started";

    // Before anything may connect on its own.
    if (!isAdmin)
        withdrawAdministratorFeatures();

    if (!forcedExit.isRequested())
        resumeWithoutPages(vpnManager);

    // A quit asked for during start-up is not lost: its road ends here, before the event loop.
    if (forcedExit.isRequested()) {
        forcedExit.waitUntilFinished();
        return 0;
    }
    return app.exec();
}
