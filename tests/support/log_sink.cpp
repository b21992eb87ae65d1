/*
 * Receives log records on a Unix datagram socket bound at "log" in a private temporary folder, one
 * datagram per record. drain takes every datagram that is ready, waiting at most waitMs only for
 * the first. waitFor searches the records and then drains in slices of up to 100 ms until the text
 * appears or the time is spent. records drains, then returns everything received.
 */
#include "support/log_sink.h"

#include <QElapsedTimer>
#include <QFile>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::test {

LogSink::LogSink()
{
    const QByteArray name = QFile::encodeName(path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the name and its NUL, which the zeroed address supplies; a name that
    // is too long, or no temporary folder, leaves fd at -1.
    if (!folder.isValid() || size_t(name.size()) >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // On a failed bind the socket is closed, so isValid() reports false.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
}

LogSink::~LogSink()
{
    if (fd >= 0)
        ::close(fd);
}

QString LogSink::path() const
{
    return folder.filePath(QStringLiteral("log"));
}

void LogSink::drain(int waitMs)
{
    pollfd ready{fd, POLLIN, 0};
    while (fd >= 0 && ::poll(&ready, 1, waitMs) == 1) {
        // A datagram longer than 64 KiB is cut to this size, since recv on a datagram socket drops
        // the rest.
        QByteArray record(65536, '\0');
        const ssize_t size = ::recv(fd, record.data(), size_t(record.size()), 0);
        if (size <= 0)
            return;
        record.resize(int(size));
        received.append(record);
        // After the first record, only datagrams already queued are taken, so a burst is read
        // without waiting between records.
        waitMs = 0;
    }
}

bool LogSink::waitFor(const QString& text, int timeoutMs)
{
    const QByteArray wanted = text.toUtf8();
    QElapsedTimer elapsed;
    elapsed.start();
    int seen = 0;
    drain(0);
    for (;;) {
        // seen persists across drains, so each record is searched once; records received before
        // the call count too. With timeoutMs 250, the drains wait about 100, 100 and 50 ms.
        for (; seen < received.size(); ++seen) {
            if (received.at(seen).contains(wanted))
                return true;
        }
        const qint64 left = timeoutMs - elapsed.elapsed();
        if (left <= 0)
            return false;
        drain(int(qMin<qint64>(left, 100)));
    }
}

QByteArrayList LogSink::records()
{
    drain(0);
    return received;
}

} // namespace korvane::test
