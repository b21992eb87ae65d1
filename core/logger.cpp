#include "logger.h"

#include "product.h"

#include <QScopeGuard>
#include <cstdio>
#include <mutex>

namespace korvane {

namespace {

struct LoggerState
{
    // Recursive, so that a message written on a thread that already writes one does not block.
    // The standard one, so that thread sanitizer sees it (Qt's own is not instrumented).
    std::recursive_mutex mutex;
    std::unique_ptr<os::EventLog> eventLog = os::makeEventLog();
};

// Never destroyed: Qt may still log while static objects are torn down at exit.
LoggerState& state()
{
    static LoggerState* const instance = new LoggerState;
    return *instance;
}

os::EventLog::Type eventType(LoggerSeverity severity)
{
    switch (severity) {
    case LoggerSeverity::Warning:
        return os::EventLog::Type::Warning;
    case LoggerSeverity::Info:
        return os::EventLog::Type::Information;
    case LoggerSeverity::Error:
        break;
    }
    return os::EventLog::Type::Error;
}

bool severityOf(QtMsgType type, LoggerSeverity& severity)
{
    switch (type) {
    case QtInfoMsg:
        severity = LoggerSeverity::Info;
        return true;
    case QtWarningMsg:
        severity = LoggerSeverity::Warning;
        return true;
    case QtCriticalMsg:
        severity = LoggerSeverity::Error;
        return true;
    case QtDebugMsg:
    case QtFatalMsg:
        break;
    }
    return false;
}

thread_local bool handlerRunning = false;

/// Debug lines are meant for whoever watches the running program, not for the system's log.
void writeToStandardError(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QByteArray line =
        (qFormatLogMessage(type, context, message) + QLatin1Char('\n')).toLocal8Bit();
    std::lock_guard<std::recursive_mutex> locker(state().mutex);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace

void Logger::WriteLog(const QString& message, LoggerSeverity severity)
{
    if (message.isEmpty())
        return;
    LoggerState& shared = state();
    std::lock_guard<std::recursive_mutex> locker(shared.mutex);
    if (shared.eventLog)
        shared.eventLog->write(QLatin1String(product::title), eventType(severity), message);
}

void Logger::setEventLog(std::unique_ptr<os::EventLog> eventLog)
{
    LoggerState& shared = state();
    std::lock_guard<std::recursive_mutex> locker(shared.mutex);
    shared.eventLog = std::move(eventLog);
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The event log itself may warn (Qt does, for instance); handling that here again would
    // never end.
    if (handlerRunning)
        return;
    LoggerSeverity severity = LoggerSeverity::Info;
    const bool forEventLog = severityOf(type, severity);
    if (!forEventLog && type != QtDebugMsg)
        return;
    handlerRunning = true;
    const auto leave = qScopeGuard([] { handlerRunning = false; });
    if (forEventLog)
        Logger().WriteLog(message, severity);
    else
        writeToStandardError(type, context, message);
}

} // namespace korvane
