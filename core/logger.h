#pragma once

#include "os/event_log.h"

#include <QString>
#include <QtGlobal>
#include <memory>

namespace korvane {

enum class LoggerSeverity
{
    Warning = 0,
    Info = 1,
    Error = 2
};

/// Writes the program's diagnostics to the system's event log under the name "KORVANE". It has no
/// state of its own: every instance writes to the same class-wide log, one record at a time.
class Logger
{
public:
    /// Writes one record; an empty message writes nothing. Failures are not reported.
    void WriteLog(const QString& message, LoggerSeverity severity);

    /// Replaces the event log that every Logger writes to (the platform's own by default); with
    /// none, nothing is written.
    static void setEventLog(std::unique_ptr<os::EventLog> eventLog);
};

/// The Qt message handler: information, warning and critical messages go to the event log, debug
/// ones to standard error, fatal ones nowhere. A message raised while the handler runs on the same
/// thread is dropped.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

} // namespace korvane
