#include "single_application.h"

#include "log_categories.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <memory>

namespace Gui {

namespace {

/// Each wait of the message channel, in milliseconds.
const int CHANNEL_WAIT_MS = 30000;

} // namespace

SingleApplication::SingleApplication(int& argc, char** argv, const QString& key)
    : QApplication(argc, argv), m_instanceLock(lockPath(key)),
      m_localServer(new QLocalServer(this)), m_key(key)
{
    // The kernel releases a dead instance's lock, so whether it is held is the whole answer: no
    // marker that a killed instance left, and no second start at the same moment, can mislead.
    switch (m_instanceLock.tryAcquire()) {
    case korvane::InstanceLock::Outcome::HeldElsewhere:
        m_isRunning = true;
        return;
    case korvane::InstanceLock::Outcome::Failed:
        // Without the lock this start cannot tell; it runs on its own, without a channel that
        // could take over a running instance's.
        qCWarning(korvane::lcGui) << "Single-instance check failed:"
                                  << m_instanceLock.errorString();
        return;
    case korvane::InstanceLock::Outcome::Acquired:
        start();
        return;
    }
}

bool SingleApplication::isRunning() const
{
    return m_isRunning;
}

QString SingleApplication::channelPath(const QString& key)
{
    return runtimePath(key, QStringLiteral(".channel"));
}

QString SingleApplication::lockPath(const QString& key)
{
    return runtimePath(key, QStringLiteral(".lock"));
}

QString SingleApplication::runtimePath(const QString& key, const QString& suffix)
{
    return korvane::InstanceLock::inRuntimeFolder(key + suffix);
}

void SingleApplication::start()
{
    // The channel's path belongs to the lock's holder.
    if (m_instanceLock.tryAcquire() != korvane::InstanceLock::Outcome::Acquired)
        return;
    connect(m_localServer, &QLocalServer::newConnection, this,
            &SingleApplication::receiveConnection, Qt::UniqueConnection);
    m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = channelPath(m_key);
    if (path.isEmpty()) {
        qCDebug(korvane::lcGui) << "Message channel has no private folder to listen in";
        return;
    }
    // We hold the lock, so a socket left at the path is one a killed instance left.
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
