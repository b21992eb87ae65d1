#pragma once

#include <QMutex>
#include <QObject>

/// Tells the interface that the sign-in is lost and the subscriber must log in again.
class LogoutBroadcaster : public QObject
{
    Q_OBJECT
public:
    explicit LogoutBroadcaster(QObject* parent = nullptr) : QObject(parent) {}

    /// Emits needLogout with a copy of the text, serialised with every other emission.
    void emitLogout(const QString& text);

signals:
    void needLogout(QString errorText);

private:
    QMutex mutex_;
};
