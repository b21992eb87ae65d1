/*
 * Builds the lab's short timing, runs lab subcommands for the lab this process runs in, and sets
 * up a LabRig. A LabRig needs init() before its chain can be used: init() signs in through the
 * real ServerApi, picks the listed server whose host equals the lab's VPN address, stores the
 * settings, and only then constructs the chain from those members, recording each mode the chain
 * publishes.
 */
#include "support/lab_rig.h"

namespace korvane::test {

ConnectionChain::Timing shortLabTiming()
{
    ConnectionChain::Timing timing;
    timing.keeper.periodMs = 300;
    timing.keeper.checkBoundMs = 1000;
    timing.reestablishPeriodMs = 1000;
    // This limit is in seconds, unlike the millisecond limits around it.
    timing.killSwitchWaitSec = 10;
    timing.ovpn.openConnectionTimeoutMs = 6000;
    timing.ovpn.serverRespondTimeMs = 3000;
    timing.ovpn.stopGraceMs = 3000;
    return timing;
}

bool labCommand(const LabEnv& env, const QString& command, const QStringList& arguments)
{
    QProcess process;
    // labCommand and labServerClients both wait at most 30 s and report a failed run with a
    // warning before returning false.
    process.setProcessEnvironment(childEnvironment());
    const NetnsRun run = runProcess(
        process, LabFixture::labScript(),
        QStringList{command, env.value(QStringLiteral("KORVANE_LAB_NAME"))} + arguments, 30000);
    if (!run.ok())
        qWarning("lab %s failed: %s", qPrintable(command), run.errors.constData());
    return run.ok();
}

bool labServerClients(const LabEnv& env, const QString& proto, QStringList& clients)
{
    QProcess process;
    process.setProcessEnvironment(childEnvironment());
    const NetnsRun run = runProcess(
        process, LabFixture::labScript(),
        {QStringLiteral("clients"), env.value(QStringLiteral("KORVANE_LAB_NAME")), proto}, 30000);
    if (!run.ok()) {
        qWarning("lab clients failed: %s", run.errors.constData());
        return false;
    }
    // One entry per non-empty output line; an output with no lines gives an empty list but still
    // returns true.
    clients = QString::fromUtf8(run.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return true;
}

LabRig::LabRig(int killSwitchProbePauseMs)
    : killSwitcher(api, platform, settings, killSwitchProbePauseMs)
{
}

bool LabRig::init(QFlags<ProtocolType> protocols, bool killSwitch,
                  const ConnectionChain::Timing& timing, int serviceTimeoutMs)
{
    api.setTimeout(serviceTimeoutMs);
    const LoginResult login = api.loginByEmail(env.value(QStringLiteral("KORVANE_LAB_EMAIL")),
                                               env.value(QStringLiteral("KORVANE_LAB_PASSWORD")));
    // Any nonzero login code fails init before anything else is set.
    if (login.code != 0)
        return false;
    api.setToken(login.token);
    const ServerListGettingResult list = api.receiveServerList();
    for (const auto& servers : list.servers) {
        for (const VpnServerInformation& candidate : servers) {
            // Every listed server is checked, so with several matching hosts the last one wins; no
            // match leaves host empty and init fails.
            if (candidate.host == env.value(QStringLiteral("KORVANE_LAB_VPN_ADDR")))
                server = candidate;
        }
    }
    if (server.host.isEmpty())
        return false;
    settings.setProtocolTypes(protocols);
    settings.setKillSwitch(killSwitch);
    // The chain is created last, once the settings hold the chosen protocols and kill switch.
    chain = std::make_unique<ConnectionChain>(api, platform, settings, killSwitcher,
                                              ConnectionChain::runEnvironment(), timing);
    // The lambda reads chain through this; the connection lasts as long as the chain it belongs
    // to.
    QObject::connect(chain.get(), &ConnectionChain::modeChanged,
                     [this] { modes << int(chain->mode()); });
    return true;
}

} // namespace korvane::test
