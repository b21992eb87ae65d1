/*
 * Collects what a VPN connection can leave behind in the current network namespace, one text line
 * each: openvpn processes sharing this namespace, tun devices, tunnel or half-default routes, and
 * the korvane nftables table. Each source is read on its own. A route listing that cannot be read
 * adds a line of its own, so an unreadable table does not look like an empty one.
 */
#include "support/network_leftovers.h"

#include "support/netns_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace korvane::test {

namespace {

const int COMMAND_LIMIT_MS = 10000;

/// Standard output of a command, and whether it ended with 0.
bool runCommand(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    // On timeout the child is killed and reaped before returning false, so it does not outlive the
    // QProcess.
    if (!process.waitForFinished(COMMAND_LIMIT_MS)) {
        process.kill();
        process.waitForFinished(COMMAND_LIMIT_MS);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

QStringList networkLeftovers()
{
    QStringList found;
    const QString here = currentNetns();
    // Only processes whose comm is exactly openvpn and whose namespace matches this one's are
    // reported, so openvpn runs in other namespaces are ignored.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "openvpn" &&
            netnsOfProcess(pid) == here)
            found << QStringLiteral("openvpn process ") + pid;
    }
    for (const QString& device :
         QDir(QStringLiteral("/sys/class/net"))
             .entryList({QStringLiteral("tun*")}, QDir::Dirs | QDir::System))
        found << QStringLiteral("tun device ") + device;
    QByteArray routes;
    if (runCommand(QStringLiteral("ip"),
                   {QStringLiteral("-o"), QStringLiteral("route"), QStringLiteral("show"),
                    QStringLiteral("table"), QStringLiteral("all")},
                   &routes)) {
        for (const QByteArray& route : routes.split('\n')) {
            if (route.contains(" dev tun") || route.startsWith("0.0.0.0/1") ||
                route.startsWith("128.0.0.0/1"))
                found << QStringLiteral("route ") + QString::fromUtf8(route);
        }
    } else {
        found << QStringLiteral("the routes could not be read");
    }
    // Listing the table succeeds only when it exists, so its output is not needed.
    if (runCommand(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("table"),
                                           QStringLiteral("inet"), QStringLiteral("korvane")}))
        found << QStringLiteral("nft table inet korvane");
    return found;
}

} // namespace korvane::test
