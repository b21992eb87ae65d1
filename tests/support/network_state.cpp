/*
 * Captures the resolver file, the main IPv4 and IPv6 routes, the routing rules and the whole
 * nftables ruleset as plain text, so a test can compare a snapshot taken before a connection with
 * one taken after and print both on failure.
 */
#include "network_state.h"

#include <QFile>
#include <QProcess>

namespace korvane::test {

namespace {

constexpr int COMMAND_LIMIT_MS = 15000;

QString outputOf(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(COMMAND_LIMIT_MS)) {
        process.kill();
        process.waitForFinished(1000);
        // A hung command yields a marker naming the program, so the hang shows in the failure
        // message instead of reading as empty output.
        return QStringLiteral("<%1 did not end>").arg(program);
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString fileText(const QString& path)
{
    QFile file(path);
    // An unreadable or missing file reads as empty text.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString mainRoutes(const QString& family)
{
    return outputOf(QStringLiteral("ip"), {family, QStringLiteral("route"), QStringLiteral("show"),
                                           QStringLiteral("table"), QStringLiteral("main")});
}

} // namespace

NetworkState NetworkState::now()
{
    return {fileText(QStringLiteral("/etc/resolv.conf")),
            mainRoutes(QStringLiteral("-4")) + mainRoutes(QStringLiteral("-6")),
            outputOf(QStringLiteral("ip"), {QStringLiteral("rule")}),
            outputOf(QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")})};
}

QString NetworkState::text() const
{
    return QStringLiteral("resolv.conf:\n%1\nroutes:\n%2\nrules:\n%3\nnftables:\n%4")
        .arg(resolvConf, routes, rules, nftables);
}

} // namespace korvane::test
