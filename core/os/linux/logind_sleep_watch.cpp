/*
 * Follows logind's PrepareForSleep signal on the bus and holds a "delay" sleep inhibitor between
 * suspends. The constructor subscribes and takes the lock. On a start signal, onPrepareForSleep
 * emits preparingForSleep and then drops the lock so the suspend can go on. On resume it takes a
 * new lock before emitting resumed. Without a connected bus or a successful subscription, nothing
 * is watched and no lock is taken.
 */
#include "logind_sleep_watch.h"

#include "log_categories.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QDebug>

namespace korvane {
namespace os {

namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString loginPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
/// logind waits at most this long for a delay lock; the call itself must not hang the window.
const int inhibitCallTimeoutMs = 3000;

} // namespace

LogindSleepWatch::LogindSleepWatch(QDBusConnection bus, QObject* parent)
    : SleepWatch(parent), m_bus(std::move(bus))
{
    if (!m_bus.isConnected()) {
        qCInfo(lcPlatform) << "No system bus: sleep is not watched";
        return;
    }
    // m_watching records whether the subscription succeeded; the destructor only disconnects when
    // it is true.
    m_watching =
        m_bus.connect(loginService, loginPath, managerInterface, QStringLiteral("PrepareForSleep"),
                      this, SLOT(onPrepareForSleep(bool)));
    if (!m_watching) {
        qCWarning(lcPlatform) << "Sleep is not watched:" << m_bus.lastError().message();
        return;
    }
    takeDelayLock();
}

LogindSleepWatch::~LogindSleepWatch()
{
    if (m_watching)
        m_bus.disconnect(loginService, loginPath, managerInterface,
                         QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
}

bool LogindSleepWatch::isWatching() const
{
    return m_watching;
}

bool LogindSleepWatch::takeDelayLock()
{
    // An inhibitor that is already held is kept, so the watch never holds two.
    if (m_delayLock.isValid())
        return true;
    QDBusMessage call = QDBusMessage::createMethodCall(loginService, loginPath, managerInterface,
                                                       QStringLiteral("Inhibit"));
    // Inhibit takes what, who, why and mode; "delay" makes logind postpone the sleep rather than
    // refuse it.
    call << QStringLiteral("sleep") << QStringLiteral("Korvane")
         << QStringLiteral("Blocking the network until the VPN is back after the resume")
         << QStringLiteral("delay");
    const QDBusReply<QDBusUnixFileDescriptor> reply =
        m_bus.call(call, QDBus::Block, inhibitCallTimeoutMs);
    if (!reply.isValid()) {
        qCWarning(lcPlatform) << "No sleep delay lock: the network may sleep before it is blocked:"
                              << reply.error().message();
        return false;
    }
    m_delayLock = reply.value();
    // Success requires a usable descriptor, not just a valid reply.
    return m_delayLock.isValid();
}

void LogindSleepWatch::onPrepareForSleep(bool start)
{
    if (start) {
        qCInfo(lcPlatform) << "The machine is about to sleep";
        // Slots connected directly run inside this emit, so they finish before the lock is dropped
        // below.
        emit preparingForSleep();
        // Everything that had to happen before the sleep has: let it go on.
        m_delayLock = QDBusUnixFileDescriptor();
        return;
    }
    qCInfo(lcPlatform) << "The machine resumed";
    // The new lock is in place before resumed is emitted. If it cannot be taken, this is logged
    // and resumed is still emitted.
    takeDelayLock();
    emit resumed();
}

} // namespace os
} // namespace korvane
