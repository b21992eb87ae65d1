#pragma once

#include <QString>
#include <memory>

namespace korvane {
namespace os {

/// The system log that the program's diagnostics go to.
class EventLog
{
public:
    enum class Type
    {
        Information,
        Warning,
        Error
    };

    virtual ~EventLog() = default;

    /// Writes one record of `type` carrying `message` under the program name `source`; false when
    /// the record did not reach the log.
    virtual bool write(const QString& source, Type type, const QString& message) = 0;
};

/// The event log of this platform.
std::unique_ptr<EventLog> makeEventLog();

} // namespace os
} // namespace korvane
