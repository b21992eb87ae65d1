#pragma once

#include <QByteArrayList>
#include <QString>
#include <QTemporaryDir>

namespace korvane::test {

/// A system-log socket of a test's own: a program started with KORVANE_LOG_SOCKET = path()
/// sends its diagnostics here, one datagram per record.
class LogSink
{
public:
    LogSink();
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    bool isValid() const { return fd >= 0; }
    QString path() const;

    /// Waits at most timeoutMs for a record containing text (records seen earlier count);
    /// true when one came.
    bool waitFor(const QString& text, int timeoutMs);
    /// Every record received so far, in order.
    QByteArrayList records();

private:
    void drain(int waitMs);

    QTemporaryDir folder;
    int fd = -1;
    QByteArrayList received;
};

} // namespace korvane::test
