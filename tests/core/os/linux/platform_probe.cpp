// A helper the platform tests run in other processes: under reduced rights, or as a process
// that dies while it holds the kill switch. Commands that change anything run only inside a
// namespace the test made.

#include "os/linux/linux_resolver_config.h"
#include "os/linux/linux_routes.h"
#include "support/netns_fixture.h"
#include "windows_platform.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

using namespace korvane;

namespace {

/// The longest any command waits, so no helper outlives its test.
const int lifetimeMs = 60000;

void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

QString outcome(const OperationResult& result)
{
    return result.success ? QStringLiteral("ok") : result.message;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);

    if (command == "admin") {
        say(QStringLiteral("administrator: %1")
                .arg(WindowsPlatform::isRunningAsAdministrator() ? "yes" : "no"));
        return 0;
    }
    if (command == "echo-server") { // echo-server ADDRESS PORT: echoes every connection
        test::assertNotHostNetns();
        QTcpServer server;
        if (!server.listen(QHostAddress(args.value(1)),
                           static_cast<quint16>(args.value(2).toUInt())))
            return 1;
        QObject::connect(&server, &QTcpServer::newConnection, [&server] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead,
                                 [socket] { socket->write(socket->readAll()); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        say("listening");
        QTimer::singleShot(lifetimeMs, &app, &QCoreApplication::quit);
        return app.exec();
    }

    test::assertNotHostNetns();
    if (command == "add-route") { // add-route IFINDEX: one raw route through the device
        os::RouteRow row;
        row.destination = QHostAddress("0.0.0.0");
        row.prefixLength = 1;
        row.interfaceIndex = args.value(1).toUInt();
        say(QStringLiteral("code: %1").arg(os::LinuxRoutes().addRoute(row)));
        return 0;
    }
    if (command == "tunnel-routes") { // tunnel-routes ALIAS
        WindowsPlatform platform;
        const AdapterInfo adapter = platform.getAdapterInfo(args.value(1));
        say(QStringLiteral("ipv4: %1")
                .arg(platform.AddIpv4RoutesToAdapter(adapter) ? "ok" : "failed"));
        return 0;
    }
    if (command == "cut") {
        say(QStringLiteral("cut: %1").arg(outcome(WindowsPlatform().turnOffInternet())));
        return 0;
    }
    if (command == "cut-and-wait") { // cuts, then waits to be killed
        WindowsPlatform platform;
        say(QStringLiteral("cut: %1").arg(outcome(platform.turnOffInternet())));
        QTimer::singleShot(lifetimeMs, &app, &QCoreApplication::quit);
        return app.exec();
    }
    if (command == "resolvers") { // resolvers DEVICE SERVER: then "keep" or "restore" per line
        const std::unique_ptr<os::ResolverConfig> resolvers = os::systemResolverConfig();
        QString error;
        const bool used =
            resolvers->useTunnelResolvers(args.value(1), {QHostAddress(args.value(2))}, error);
        say(QStringLiteral("use: %1").arg(used ? QStringLiteral("ok") : error));
        QTextStream input(stdin);
        for (QString line; input.readLineInto(&line);) {
            bool done = false;
            const bool ok = line == QLatin1String("keep")
                                ? resolvers->keepTunnelResolvers(done, error)
                                : resolvers->restore(done, error);
            say(QStringLiteral("%1: %2").arg(line, ok ? QString::number(done) : error));
        }
        return 0;
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
