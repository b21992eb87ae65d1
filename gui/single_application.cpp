#include "single_application.h"

#include "log_categories.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSharedMemory>
#include <QStandardPaths>
#include <memory>

namespace Gui {

namespace {

/// Each wait of the message channel, in milliseconds.
const int CHANNEL_WAIT_MS = 30000;

} // namespace

SingleApplication::SingleApplication(int& argc, char** argv, const QString& key)
    : QApplication(argc, argv), m_sharedMemory(new QSharedMemory(this)),
      m_localServer(new QLocalServer(this)), m_key(key)
{
    m_sharedMemory->setKey(m_key);
    // A segment outlives a killed instance; detaching releases one that nobody holds any more,
    // so only a segment still there afterwards belongs to a running instance.
    if (m_sharedMemory->attach(QSharedMemory::ReadWrite)) {
        m_sharedMemory->detach();
        if (m_sharedMemory->attach(QSharedMemory::ReadWrite)) {
            m_isRunning = true;
            return;
        }
    }
    m_isRunning = false;
    if (!m_sharedMemory->create(1, QSharedMemory::ReadWrite)) {
        // The segment came back between the look and the create: its holder runs.
        if (m_sharedMemory->error() == QSharedMemory::AlreadyExists &&
            m_sharedMemory->attach(QSharedMemory::ReadWrite)) {
            m_isRunning = true;
            return;
        }
        qCDebug(korvane::lcGui) << m_sharedMemory->errorString();
        QCoreApplication::exit(1);
    }
    start();
}

bool SingleApplication::isRunning() const
{
    return m_isRunning;
}

QString SingleApplication::channelPath(const QString& key)
{
    // The runtime folder is the user's own (mode 0700); Qt makes a private one when the
    // environment names none.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return QString();
    QString name = key;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return folder + QLatin1Char('/') + name + QStringLiteral(".channel");
}

void SingleApplication::start()
{
    connect(m_localServer, &QLocalServer::newConnection, this,
            &SingleApplication::receiveConnection, Qt::UniqueConnection);
    m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = channelPath(m_key);
    if (path.isEmpty()) {
        qCDebug(korvane::lcGui) << "Message channel has no private folder to listen in";
        return;
    }
    // We hold the segment, so a socket left at the path is one a killed instance left.
    QLocalServer::removeServer(path);
    if (!m_localServer->listen(path))
        qCDebug(korvane::lcGui) << "Message channel could not listen at" << path
                                << m_localServer->errorString();
}

void SingleApplication::receiveConnection()
{
    std::unique_ptr<QLocalSocket> socket(m_localServer->nextPendingConnection());
    if (!socket)
        return;
    // The sender writes its message and disconnects; the text is whatever came until then.
    const QDeadlineTimer deadline(CHANNEL_WAIT_MS);
    QByteArray received;
    while (socket->waitForReadyRead(int(deadline.remainingTime())))
        received += socket->readAll();
    received += socket->readAll();
    if (!received.isEmpty())
        emit messageReceived(QString::fromUtf8(received));
    socket->disconnectFromServer();
}

bool SingleApplication::sendMessage(const QString& message)
{
    QLocalSocket socket;
    socket.connectToServer(channelPath(m_key), QIODevice::ReadWrite);
    if (!socket.waitForConnected(CHANNEL_WAIT_MS))
        return false;
    socket.write(message.toUtf8());
    socket.waitForBytesWritten(CHANNEL_WAIT_MS);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(CHANNEL_WAIT_MS);
    return true;
}

} // namespace Gui
