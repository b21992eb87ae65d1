#include "application.h"
#include "command_line.h"
#include "forced_exit.h"
#include "language_master.h"
#include "logger.h"
#include "marker_file.h"
#include "message_box.h"
#include "os/linux/syslog_event_log.h"
#include "product.h"
#include "program.h"
#include "program_launch_checker.h"
#include "resources/gui_resources.h"
#include "server_api.h"
#include "settings.h"
#include "termination_signals.h"
#include "windows_platform.h"

#include "log_categories.h"
#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QTranslator>
#include <memory>

namespace {

const char INSTANCE_NAME[] = "korvane";

// The core does not exist yet when the single-instance check runs, so its box gets a translator
// of the saved language (English when none is saved) of its own.
bool anotherInstanceRuns(TerminationSignals& terminationSignals)
{
    QTranslator translator;
    {
        korvane::Settings saved;
        korvane::LanguageMaster languages(saved);
        const int index = languages.getLanguageIndexByName(saved.getSelectedLanguage());
        translator.load(languages.getLanguageInfos().value(qMax(index, 0)).translationPath);
    }
    QCoreApplication::installTranslator(&translator);
    // A quit asked for while the "already running" box waits ends the box, and with it the start.
    const QMetaObject::Connection endBox =
        QObject::connect(&terminationSignals, &TerminationSignals::quitRequested,
                         [] { korvane::MessageBox::closeAll(); });
    const bool runs = ProgramLaunchChecker::checkDlg(
        QString::fromLatin1(INSTANCE_NAME), QString::fromLatin1(korvane::product::title),
        [&terminationSignals](const QString& title, const QString& text) {
            qCInfo(korvane::lcGui)
                << "Korvane runs already: this start ends once its box is answered";
            if (!terminationSignals.isRequested())
                korvane::MessageBox::tell(QMessageBox::Warning, title, text);
        });
    QObject::disconnect(endBox);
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

const char FIRST_RUN_MARKER[] = "fr.txt";

// Before anything may connect on its own, so the start-up's automatic connection already runs
// with the run's own permissions.
void withdrawAdministratorFeatures()
{
    qCWarning(korvane::lcGui)
        << "Korvane runs without administrator rights (the helper is missing or does not "
           "authorize this user): OpenVPN and the kill switch are withdrawn";
    korvane::ServerApi::setIsKillswitchAllowed(false);
    korvane::ServerApi::setIsOpenVpnAllowed(false);
}

void warnAboutAdministratorFeatures()
{
    korvane::MessageBox::tell(
        QMessageBox::Warning, QString::fromLatin1(korvane::product::title),
        QCoreApplication::translate("Application", "warning.running_without_admin_permissions"));
}

// Only the start that finds the marker counts as a first run.
void consumeFirstRunMarker(korvane::ISettings& settings)
{
    settings.setIsFirstRun(korvane::takeMarkerFile(QString::fromLatin1(FIRST_RUN_MARKER)).taken);
}

// A quit asked for during start-up is not lost: its road ends here, before the event loop.
bool endsDuringStartUp(ForcedExit& forcedExit)
{
    if (!forcedExit.isRequested())
        return false;
    forcedExit.waitUntilFinished();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int commandLineExit = CommandLine::answer(argc, argv);
    if (commandLineExit >= 0)
        return commandLineExit;

    korvane::initGuiResources();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setFallbackSessionManagementEnabled(false);
    useLogSocketFromEnvironment();
    qInstallMessageHandler(korvane::messageHandler);

    Application app(argc, argv);
    TerminationSignals terminationSignals;

    // Before the core: building the connection chain hangs up a dial-up connection, which in a
    // second instance would be the first one's.
    if (anotherInstanceRuns(terminationSignals) || terminationSignals.isRequested())
        return 0;
    // Read beside the start, ready for its first request.
    korvane::prepareServiceTls();
    // The privileged acts are the helper's: it answers and authorizes this user, or the
    // administrator features are withdrawn.
    const bool isAdmin = korvane::WindowsPlatform::isRunningAsAdministrator();

    korvane::Program program;
    ForcedExit& forcedExit = program.forcedExit();
    QObject::connect(&terminationSignals, &TerminationSignals::quitRequested, &forcedExit,
                     &ForcedExit::run);
    // A signal that came while the program was built is not lost.
    if (terminationSignals.isRequested())
        forcedExit.run();

    qCInfo(korvane::lcGui) << "Korvane is started";

    if (!isAdmin)
        withdrawAdministratorFeatures();

    consumeFirstRunMarker(program.vpn().settings());
    if (endsDuringStartUp(forcedExit) || !program.start(isAdmin))
        return 0;
    if (endsDuringStartUp(forcedExit))
        return 0;

    if (!isAdmin)
        warnAboutAdministratorFeatures();
    if (endsDuringStartUp(forcedExit))
        return 0;
    return app.exec();
}
