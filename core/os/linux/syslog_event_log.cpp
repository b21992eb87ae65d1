#include "os/linux/syslog_event_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace korvane {
namespace os {

namespace {

int syslogLevel(EventLog::Type type)
{
    switch (type) {
    case EventLog::Type::Information:
        return LOG_INFO;
    case EventLog::Type::Warning:
        return LOG_WARNING;
    case EventLog::Type::Error:
        break;
    }
    return LOG_ERR;
}

// "Mmm dd hh:mm:ss" in local time; month names are spelled out here because the program's
// locale must not change the form the daemon parses.
QByteArray timestamp()
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12],
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return QByteArray(text);
}

} // namespace

SyslogEventLog::SyslogEventLog(const QString& socketPath) : m_socketPath(socketPath.toLocal8Bit())
{
}

QString SyslogEventLog::defaultSocketPath()
{
    return QStringLiteral("/dev/log");
}

bool SyslogEventLog::write(const QString& source, Type type, const QString& message)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_socketPath.isEmpty() || size_t(m_socketPath.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, m_socketPath.constData(), size_t(m_socketPath.size()));

    const QByteArray record = '<' + QByteArray::number(LOG_USER | syslogLevel(type)) + '>' +
                              timestamp() + ' ' + source.toUtf8() + '[' +
                              QByteArray::number(qint64(::getpid())) + "]: " + message.toUtf8();

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Never block the caller on a daemon that does not keep up: such a record is lost.
    const ssize_t sent = ::sendto(fd, record.constData(), size_t(record.size()), MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(fd);
    return sent == ssize_t(record.size());
}

std::unique_ptr<EventLog> makeEventLog()
{
    return std::make_unique<SyslogEventLog>();
}

} // namespace os
} // namespace korvane
