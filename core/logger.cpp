#include "logger.h"

#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QScopeGuard>

namespace korvane {

namespace {

const QString eventSourceAppName = QStringLiteral("KORVANE");

struct LoggerState
{
    QRecursiveMutex mutex;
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

} // namespace

void Logger::WriteLog(const QString& message, LoggerSeverity severity)
{
    if (message.isEmpty())
        return;
    LoggerState& shared = state();
    QMutexLocker locker(&shared.mutex);
    if (shared.eventLog)
        shared.eventLog->write(eventSourceAppName, eventType(severity), message);
}

void Logger::setEventLog(std::unique_ptr<os::EventLog> eventLog)
{
    LoggerState& shared = state();
    QMutexLocker locker(&shared.mutex);
    shared.eventLog = std::move(eventLog);
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Q_UNUSED(context)
    // The event log itself may warn (Qt does, for instance); handling that here again would
    // never end.
    if (handlerRunning)
        return;
    LoggerSeverity severity = LoggerSeverity::Info;
    if (!severityOf(type, severity))
        return;
    handlerRunning = true;
    const auto leave = qScopeGuard([] { handlerRunning = false; });
    Logger().WriteLog(message, severity);
}

} // namespace korvane
