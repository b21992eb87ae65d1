// korvane-helper: the privileged half of Korvane on the system bus (see helper_service.h).

#include "firewall_store.h"
#include "helper_log.h"
#include "helper_service.h"
#include "os/helper/helper_protocol.h"
#include "os/linux/charon_ike_dialer.h"
#include "os/linux/linux_firewall.h"
#include "os/linux/linux_resolver_config.h"
#include "os/linux/linux_routes.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSocketNotifier>

#include <csignal>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using korvane::helper::lcHelper;

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Nothing to do when the pipe is full: a stop is already on its way.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

/// SIGTERM and SIGINT end the helper through the event loop, so the tunnel goes down first.
bool watchStopSignals(QObject* parent, std::function<void()> stop)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [stop = std::move(stop)] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        stop();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

/// Receives the bus library's own signal that the connection to the bus has closed.
class BusLoss : public QObject
{
    Q_OBJECT
public:
    explicit BusLoss(std::function<void()> stop) : m_stop(std::move(stop)) {}

public slots:
    void onDisconnected()
    {
        qCWarning(lcHelper, "korvane-helper: the bus went away; taking the tunnel down");
        m_stop();
    }

private:
    std::function<void()> m_stop;
};

/// Puts the stored resting policy in force and ends: the boot's block, before any link is up.
int applyStoredFirewall(const QString& store)
{
    QString error;
    const std::optional<korvane::os::FirewallPolicy> stored =
        korvane::helper::FirewallStore(store).load(error);
    if (!error.isEmpty())
        qCWarning(lcHelper, "korvane-helper: %s; the network is blocked", qPrintable(error));
    if (!stored)
        return 0;
    // Lockdown holds through a reboot; the kill switch's cut ends with the machine, as the
    // network adapters' cut it stands for does not outlive a restart either.
    korvane::os::FirewallPolicy policy = *stored;
    if (policy.state == korvane::os::TunnelState::Cut) {
        policy.state = korvane::os::TunnelState::Disconnected;
        if (!korvane::helper::FirewallStore(store).save(policy, error))
            qCWarning(lcHelper, "korvane-helper: the firewall store was not renewed: %s",
                      qPrintable(error));
    }
    const korvane::os::FirewallResult r = korvane::os::LinuxFirewall().apply(policy);
    if (r.result.outcome != korvane::os::SwitchResult::Done &&
        r.result.outcome != korvane::os::SwitchResult::NothingToDo) {
        qCCritical(lcHelper, "korvane-helper: the stored firewall policy is not in force: %s",
                   qPrintable(r.result.detail));
        return 1;
    }
    qCInfo(lcHelper, "korvane-helper: the stored firewall policy is in force (lockdown %s)",
           stored->lockdown ? "on" : "off");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Large buffers (a call near the bus's size bound) are mapped on their own and given back
    // when freed, rather than raising the heap's threshold and staying with the helper.
    constexpr int LARGE_BUFFER = 256 * 1024;
    mallopt(M_MMAP_THRESHOLD, LARGE_BUFFER);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvane-helper"));

    korvane::helper::HelperSettings settings;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Korvane's privileged helper on the system bus (com.korvane.Helper1)"));
    parser.addHelpOption();
    // The records of this boot; the resolver's kept original lives in the state folder
    // (KORVANE_STATE_DIR), which outlives a reboot.
    const QCommandLineOption runtimeDir(QStringLiteral("runtime-dir"),
                                        QStringLiteral("Folder of the helper's records."),
                                        QStringLiteral("dir"), settings.runtimeDir);
    const QCommandLineOption openVpn(QStringLiteral("openvpn"),
                                     QStringLiteral("Absolute path of the OpenVPN program."),
                                     QStringLiteral("path"), settings.openVpnProgram);
    const QCommandLineOption resolverWatch(
        QStringLiteral("resolver-watch-ms"),
        QStringLiteral("How often a rewrite of the resolver configuration is looked for while "
                       "the tunnel's is in force."),
        QStringLiteral("ms"), QString::number(settings.resolverWatchMs));
    const QCommandLineOption applyStored(
        QStringLiteral("apply-stored-firewall"),
        QStringLiteral("Put the stored firewall policy (lockdown, a cut) in force and end."));
    parser.addOption(applyStored);
    parser.addOption(runtimeDir);
    parser.addOption(openVpn);
    parser.addOption(resolverWatch);
    parser.process(app);
    if (parser.isSet(applyStored))
        return applyStoredFirewall(settings.firewallStore);
    settings.runtimeDir = parser.value(runtimeDir);
    settings.openVpnProgram = parser.value(openVpn);
    bool watchValid = false;
    settings.resolverWatchMs = parser.value(resolverWatch).toInt(&watchValid);
    if (!watchValid || settings.resolverWatchMs <= 0) {
        qCCritical(lcHelper,
                   "korvane-helper: --resolver-watch-ms takes a positive number of milliseconds");
        return 1;
    }

    // The helper's name and object live on a connection of their own, which callers may flood;
    // the helper's own questions (polkit, the bus, the resolver service) go on the process's
    // system-bus connection, so that their answers never queue behind a caller's calls.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus,
                                                        QStringLiteral("korvane-helper-callers"));
    QDBusConnection queries = QDBusConnection::systemBus();
    if (!bus.isConnected() || !queries.isConnected()) {
        qCCritical(lcHelper, "korvane-helper: no system bus: %s",
                   qPrintable(bus.lastError().message()));
        return 1;
    }
    korvane::helper::registerTypes();

    korvane::helper::HelperFacilities facilities;
    facilities.firewall = std::make_unique<korvane::os::LinuxFirewall>();
    facilities.resolverConfig = korvane::os::systemResolverConfig();
    facilities.routes = std::make_unique<korvane::os::LinuxRoutes>();
    facilities.dialer = std::make_unique<korvane::os::CharonIkeDialer>(
        korvane::os::CharonDialerSettings::fromEnvironment(settings.runtimeDir +
                                                           QStringLiteral("/charon")));
    korvane::helper::HelperService service(bus, queries, settings, std::move(facilities));
    service.clearLeftovers();

    if (!bus.registerObject(korvane::helper::objectPath, &service,
                            QDBusConnection::ExportAdaptors)) {
        qCCritical(lcHelper, "korvane-helper: the object cannot be registered");
        return 1;
    }
    if (!bus.registerService(korvane::helper::serviceName)) {
        qCCritical(lcHelper, "korvane-helper: the name %s is not ours: %s",
                   qPrintable(korvane::helper::serviceName), qPrintable(bus.lastError().message()));
        return 1;
    }
    const auto stop = [&service] {
        service.tearDown();
        QCoreApplication::quit();
    };
    if (!watchStopSignals(&app, stop))
        qCWarning(lcHelper, "korvane-helper: stop signals are not watched");
    // Without its bus the helper hears neither its client nor its client's departure: it takes
    // the tunnel down as at a departure and ends; the bus starts it again when it is back.
    BusLoss busLoss(stop);
    if (!bus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                     QStringLiteral("org.freedesktop.DBus.Local"), QStringLiteral("Disconnected"),
                     &busLoss, SLOT(onDisconnected())))
        qCWarning(lcHelper, "korvane-helper: the loss of the bus is not watched");
    qCInfo(lcHelper, "korvane-helper: serving %s", qPrintable(korvane::helper::serviceName));
    return app.exec();
}

#include "main.moc"
