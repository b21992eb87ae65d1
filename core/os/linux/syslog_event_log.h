#pragma once

#include "os/event_log.h"

#include <QByteArray>

namespace korvane {
namespace os {

/// Sends each record as one datagram to the local syslog daemon's socket, in the traditional
/// syslog form with the user facility, the source as ident and the process id.
class SyslogEventLog : public EventLog
{
public:
    explicit SyslogEventLog(const QString& socketPath = defaultSocketPath());

    /// "/dev/log", where the local syslog daemon listens.
    static QString defaultSocketPath();

    bool write(const QString& source, Type type, const QString& message) override;

private:
    QByteArray m_socketPath;
};

} // namespace os
} // namespace korvane
