#pragma once

#include "os/sleep_watch.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>

namespace korvane {
namespace os {

/// Sleep as logind announces it on the system bus (`PrepareForSleep`), with a "delay" sleep
/// inhibitor held between suspends: logind waits for it (up to its InhibitDelayMaxSec) before
/// the machine sleeps, and the watch lets it go once `preparingForSleep` has been handled.
class LogindSleepWatch : public SleepWatch
{
    Q_OBJECT
public:
    /// Watches on `bus`; the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) by default.
    explicit LogindSleepWatch(QDBusConnection bus = QDBusConnection::systemBus(),
                              QObject* parent = nullptr);
    ~LogindSleepWatch() override;

    bool isWatching() const override;

private slots:
    void onPrepareForSleep(bool start);

private:
    /// Takes the delay lock; false (logged) when logind refused it or is not there.
    bool takeDelayLock();

    QDBusConnection m_bus;
    bool m_watching = false;
    // Closing the last copy of the descriptor releases the lock.
    QDBusUnixFileDescriptor m_delayLock;
};

} // namespace os
} // namespace korvane
