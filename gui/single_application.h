#pragma once

#include "instance_lock.h"

#include <QApplication>
#include <QString>

class QLocalServer;

namespace Gui {

/// An application object that knows whether another instance of the same key runs, and a message
/// channel to it: the first instance listens, a later one sends. The first instance holds a lock
/// file and the channel's local socket in the user's private runtime folder, so no other user can
/// reach either.
class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    /// argc must stay valid for the whole life of the object.
    SingleApplication(int& argc, char** argv, const QString& key);

    /// Whether another instance with this key was running when this one started.
    bool isRunning() const;
    /// Sends the text to the running instance; false when none accepted the connection.
    bool sendMessage(const QString& message);
    /// Where the channel of a key listens.
    static QString channelPath(const QString& key);
    /// The file the first instance of a key keeps locked.
    static QString lockPath(const QString& key);

signals:
    /// A text that a later instance sent.
    void messageReceived(QString message);

public slots:
    /// Starts listening for messages of later instances.
    void start();

private:
    void receiveConnection();
    static QString runtimePath(const QString& key, const QString& suffix);

    korvane::InstanceLock m_instanceLock;
    QLocalServer* m_localServer;
    QString m_key;
    bool m_isRunning = false;
};

} // namespace Gui
