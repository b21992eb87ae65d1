// TCP connections of the process, Qt's HTTP client's among them, go out with Nagle's algorithm
// off; other sockets connect as before.

#include "os/linux/tcp_low_delay.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

constexpr int WAIT_MS = 10000;

/// The socket of this process whose local port is `port` (the client side of a loopback
/// connection): its TCP_NODELAY, or -1 when no such socket is open.
int lowDelayOfLocalPort(quint16 port)
{
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port)
            continue;
        int on = 0;
        socklen_t size = sizeof on;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0)
            return on;
    }
    return -1;
}

/// Opens a client connection to `server` and keeps it open until the test ends.
using Opener = std::function<std::shared_ptr<QObject>(QTcpServer& server)>;

} // namespace

Q_DECLARE_METATYPE(Opener)

class TestTcpLowDelay : public QObject
{
    Q_OBJECT

private slots:
    void tcpConnectionsHaveNagleOff_data();
    void tcpConnectionsHaveNagleOff();
    void otherSocketsConnectAsBefore();
};

void TestTcpLowDelay::tcpConnectionsHaveNagleOff_data()
{
    QTest::addColumn<Opener>("open");
    QTest::newRow("a plain TCP socket") << Opener([](QTcpServer& server) {
        auto socket = std::make_shared<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        return socket;
    });
    // The sign-in: a POST with a body, through Qt's HTTP client, which no Qt call lets us
    // configure.
    QTest::newRow("Qt's HTTP client") << Opener([](QTcpServer& server) {
        auto manager = std::make_shared<QNetworkAccessManager>();
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1/login").arg(server.serverPort())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply* reply = manager->post(request, QByteArrayLiteral("{\"email\":\"a@b.c\"}"));
        reply->setParent(manager.get());
        return manager;
    });
}

void TestTcpLowDelay::tcpConnectionsHaveNagleOff()
{
    QFETCH(Opener, open);
    QVERIFY(korvane::os::tcpLowDelayConnects());
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const std::shared_ptr<QObject> client = open(server);
    // Qt's HTTP client starts from the event loop, which a blocking wait would hold.
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), WAIT_MS);
    QTcpSocket* accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    QCOMPARE(lowDelayOfLocalPort(accepted->peerPort()), 1);
}

void TestTcpLowDelay::otherSocketsConnectAsBefore()
{
    QTemporaryDir folder;
    QLocalServer local;
    QVERIFY(local.listen(folder.filePath(QStringLiteral("socket"))));
    QLocalSocket localClient;
    localClient.connectToServer(local.fullServerName());
    QVERIFY(localClient.waitForConnected(WAIT_MS));

    QUdpSocket udp;
    udp.connectToHost(QHostAddress::LocalHost, 9);
    QTRY_COMPARE_WITH_TIMEOUT(udp.state(), QAbstractSocket::ConnectedState, WAIT_MS);

    // A refused TCP connection still says so.
    QTcpSocket refused;
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    refused.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!refused.waitForConnected(WAIT_MS));
    QCOMPARE(refused.error(), QAbstractSocket::ConnectionRefusedError);
}

QTEST_GUILESS_MAIN(TestTcpLowDelay)
#include "test_tcp_low_delay.moc"
