/*
 * Runs a private dbus-daemon and reads the bus address it prints as its first output line.
 */
#include "private_bus.h"

namespace korvane::test {

namespace {

constexpr int START_LIMIT_MS = 10000;

} // namespace

QString PrivateBus::start()
{
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    // This records only the launch: a daemon that starts but prints no address in time leaves
    // started() true while start returns empty.
    m_started = m_daemon.waitForStarted(START_LIMIT_MS);
    if (!m_started || !m_daemon.waitForReadyRead(START_LIMIT_MS))
        return QString();
    return QString::fromUtf8(m_daemon.readLine()).trimmed();
}

void PrivateBus::stop()
{
    m_daemon.kill();
    m_daemon.waitForFinished(START_LIMIT_MS);
}

} // namespace korvane::test
