/*
 * Collects Qt log messages into the one LogCapture named by a file-level pointer. The constructor
 * installs handle as the message handler and points current at itself; the destructor puts the
 * earlier handler back and clears the pointer. currentLock guards that pointer across install,
 * removal and delivery. Each capture's own lock guards its lines, so tests can read them while
 * other threads log.
 */
#include "support/log_capture.h"

#include <QStringList>

namespace korvane::test {

namespace {
LogCapture* current = nullptr;
std::mutex currentLock;
} // namespace

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> guard(currentLock);
    current = this;
    previous = qInstallMessageHandler(&LogCapture::handle);
}

LogCapture::~LogCapture()
{
    std::lock_guard<std::mutex> guard(currentLock);
    qInstallMessageHandler(previous);
    current = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Holding currentLock while appending keeps the destructor from ending the capture mid-append;
    // the order is always currentLock, then the capture's lock.
    std::lock_guard<std::mutex> guard(currentLock);
    if (!current)
        return;
    std::lock_guard<std::mutex> taking(current->lock);
    current->taken.append({type, QString::fromLatin1(context.category), text});
}

QVector<LogCapture::Line> LogCapture::lines() const
{
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy, so count and dump iterate without holding the lock.
    return taken;
}

int LogCapture::count(QtMsgType type, const QString& text) const
{
    int found = 0;
    for (const Line& line : lines())
        found += line.type == type && line.text.contains(text);
    return found;
}

int LogCapture::count(const QString& text) const
{
    int found = 0;
    for (const Line& line : lines())
        found += line.text.contains(text);
    return found;
}

QString LogCapture::dump() const
{
    // Indexed by QtMsgType: Debug 0, Warning 1, Critical 2, Fatal 3, Info 4. qBound keeps any
    // other value inside the table.
    static const char* const names[] = {"debug", "warning", "critical", "fatal", "info"};
    QStringList out;
    for (const Line& line : lines())
        out << QStringLiteral("%1 %2: %3")
                   .arg(QLatin1String(names[qBound(0, int(line.type), 4)]), line.category,
                        line.text);
    return out.join(QLatin1Char('\n'));
}

} // namespace korvane::test
