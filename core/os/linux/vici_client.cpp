/*
 * Speaks the VICI packet protocol to charon over a non-blocking Unix stream socket. encodePacket
 * and decodePacket convert between packets and length-prefixed frames. send and receive each move
 * one frame, and readExactly and waitFor make every wait end at the caller's deadline. call sends
 * a command and awaitResponse reads until its response; streamedCall wraps that exchange between
 * an event registration and an unregistration. Every failure goes through failure, which closes
 * the socket and sets m_broken so that each later open fails.
 */
#include "vici_client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::os {

namespace {

/// Pause before connecting again to a socket whose backlog is full.
constexpr int connectRetryMs = 10;

// Types whose type byte is followed by a length byte and a name.
bool isNamed(ViciPacketType type)
{
    return type == ViciPacketType::CmdRequest || type == ViciPacketType::EventRegister ||
           type == ViciPacketType::EventUnregister || type == ViciPacketType::Event;
}

// Types whose remaining bytes are an encoded message.
bool carriesMessage(ViciPacketType type)
{
    return type == ViciPacketType::CmdRequest || type == ViciPacketType::CmdResponse ||
           type == ViciPacketType::Event;
}

QString errnoText(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

/// Waits until the descriptor is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, const QDeadlineTimer& deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const qint64 left = deadline.remainingTime();
        // A deadline that never expires reports -1 and polls without a timeout. Otherwise each
        // poll waits at most 60 s and loops, which also keeps the millisecond count within int
        // range.
        const int rc = poll(&p, 1, left < 0 ? -1 : int(qMin<qint64>(left, 60000)));
        if (rc > 0)
            return true;
        // EINTR polls again, and a timeout (rc 0) loops until the deadline is seen to have
        // expired.
        if (rc < 0 && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
    }
}

} // namespace

namespace vici {

bool encodePacket(const ViciPacket& packet, QByteArray& frame, QString& error)
{
    QByteArray body;
    body.append(char(packet.type));
    if (isNamed(packet.type)) {
        // The name length goes into one byte, so a name must be 1 to 255 bytes long.
        if (packet.name.isEmpty() || packet.name.size() > 0xff) {
            error = QStringLiteral("packet name missing or longer than 255 bytes");
            return false;
        }
        body.append(char(packet.name.size()));
        body.append(packet.name);
    }
    if (carriesMessage(packet.type))
        body.append(packet.message);
    // The size is checked before the length field is written, so a body over maxSegment is refused
    // and never framed.
    if (body.size() > maxSegment) {
        error = QStringLiteral("packet larger than a segment");
        return false;
    }
    frame.clear();
    const quint32 size = quint32(body.size());
    // The length is big-endian: a 300-byte body gives the bytes 00 00 01 2C.
    frame.append(char(size >> 24))
        .append(char(size >> 16))
        .append(char(size >> 8))
        .append(char(size));
    frame.append(body);
    return true;
}

bool decodePacket(const QByteArray& segment, ViciPacket& packet, QString& error)
{
    if (segment.isEmpty()) {
        error = QStringLiteral("empty packet");
        return false;
    }
    const auto type = quint8(segment.at(0));
    // Types 0 to 7 are known, and Event is the highest of them.
    if (type > quint8(ViciPacketType::Event)) {
        error = QStringLiteral("unknown packet type %1").arg(type);
        return false;
    }
    // Reset so that no field from an earlier packet carries over.
    packet = ViciPacket();
    packet.type = ViciPacketType(type);
    int pos = 1;
    if (isNamed(packet.type)) {
        // The length byte must be present, followed by as many name bytes as it states. Segment 03
        // 02 'a' is refused, because only one of the two name bytes follows.
        if (segment.size() < 2 || segment.size() - 2 < quint8(segment.at(1))) {
            error = QStringLiteral("truncated packet name");
            return false;
        }
        packet.name = segment.mid(2, quint8(segment.at(1)));
        pos = 2 + packet.name.size();
    }
    // Types without a message must end right after their name: a two-byte EventConfirm is refused.
    if (!carriesMessage(packet.type) && pos != segment.size()) {
        error = QStringLiteral("unexpected bytes after the packet");
        return false;
    }
    // For types without a message this is empty, since pos then equals the size.
    packet.message = segment.mid(pos);
    return true;
}

} // namespace vici

ViciClient::ViciClient(const QString& socketPath) : m_path(socketPath) {}

ViciClient::~ViciClient()
{
    close();
}

void ViciClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset, so a second close, such as the one in the destructor, does nothing.
    m_fd = -1;
}

ViciReply ViciClient::failure(ViciReply::Status status, const QString& error)
{
    close();
    // Set on every failure, a timeout included, because the stream may then be partway through a
    // frame; the connection is never reused.
    m_broken = true;
    ViciReply r;
    r.status = status;
    r.error = error;
    return r;
}

ViciReply ViciClient::open(const QDeadlineTimer& deadline)
{
    // Already connected: nothing to do, and the status is Ok.
    if (m_fd >= 0)
        return {};
    if (m_broken)
        return failure(ViciReply::Status::Broken,
                       QStringLiteral("connection closed after a failure"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = m_path.toLocal8Bit();
    // sun_path needs room for the terminating NUL, so a path as long as the array is refused.
    if (path.isEmpty() || path.size() >= int(sizeof(address.sun_path)))
        return failure(ViciReply::Status::NoDaemon, QStringLiteral("unusable socket path"));
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    // Non-blocking, so connect, send and recv never wait past the deadline; waitFor does all of
    // the waiting.
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return failure(ViciReply::Status::Broken, errnoText("socket"));
    // A full backlog (EAGAIN) is charon being busy: try again until the deadline.
    while (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EAGAIN && errno != EINTR)
            return failure(ViciReply::Status::NoDaemon, errnoText("connect"));
        if (deadline.hasExpired())
            return failure(ViciReply::Status::TimedOut, QStringLiteral("connect: timed out"));
        // poll with no descriptors acts as a sleep of connectRetryMs.
        poll(nullptr, 0, connectRetryMs);
    }
    return {};
}

ViciReply ViciClient::send(const ViciPacket& packet, const QDeadlineTimer& deadline)
{
    // send connects on first use; a broken client fails here with Broken.
    ViciReply opened = open(deadline);
    if (!opened.ok())
        return opened;
    QByteArray frame;
    QString error;
    if (!vici::encodePacket(packet, frame, error))
        return failure(ViciReply::Status::Broken, error);
    int sent = 0;
    // A partial send advances `sent`. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead
    // of a SIGPIPE.
    while (sent < frame.size()) {
        const ssize_t n =
            ::send(m_fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += int(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(m_fd, POLLOUT, deadline))
                return failure(ViciReply::Status::TimedOut, QStringLiteral("send: timed out"));
        } else {
            return failure(ViciReply::Status::Broken, errnoText("send"));
        }
    }
    return {};
}

ViciReply ViciClient::readExactly(char* data, int size, const QDeadlineTimer& deadline)
{
    int got = 0;
    while (got < size) {
        const ssize_t n = ::recv(m_fd, data + got, size_t(size - got), 0);
        if (n > 0) {
            got += int(n);
        } else if (n == 0) {
            return failure(ViciReply::Status::Broken,
                           QStringLiteral("charon closed the connection"));
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!waitFor(m_fd, POLLIN, deadline))
                return failure(ViciReply::Status::TimedOut, QStringLiteral("no answer in time"));
        } else {
            return failure(ViciReply::Status::Broken, errnoText("recv"));
        }
    }
    return {};
}

ViciReply ViciClient::receive(ViciPacket& packet, const QDeadlineTimer& deadline)
{
    if (m_fd < 0)
        return failure(ViciReply::Status::Broken, QStringLiteral("not connected"));
    unsigned char head[4];
    ViciReply r = readExactly(reinterpret_cast<char*>(head), 4, deadline);
    if (!r.ok())
        return r;
    const quint32 size =
        (quint32(head[0]) << 24) | (quint32(head[1]) << 16) | (quint32(head[2]) << 8) | head[3];
    // A length of zero cannot hold the type byte, and a length over maxSegment is refused before
    // any buffer is allocated.
    if (size == 0 || size > quint32(vici::maxSegment))
        return failure(ViciReply::Status::Broken,
                       QStringLiteral("bad segment length %1").arg(size));
    QByteArray segment(int(size), Qt::Uninitialized);
    r = readExactly(segment.data(), segment.size(), deadline);
    if (!r.ok())
        return r;
    QString error;
    // A malformed packet ends the connection just as a transport error does.
    if (!vici::decodePacket(segment, packet, error))
        return failure(ViciReply::Status::Broken, error);
    return {};
}

ViciReply ViciClient::awaitResponse(const EventHandler& onEvent, const QDeadlineTimer& deadline)
{
    for (;;) {
        ViciPacket packet;
        ViciReply r = receive(packet, deadline);
        if (!r.ok())
            return r;
        QString error;
        switch (packet.type) {
        case ViciPacketType::Event:
            // Without a handler, events are read and dropped without being decoded.
            if (onEvent) {
                ViciSection event;
                if (!vici::decodeMessage(packet.message, event, error))
                    return failure(ViciReply::Status::Broken, error);
                onEvent(event);
            }
            break;
        case ViciPacketType::CmdResponse:
            // The message is decoded into r, the Ok reply that receive returned.
            if (!vici::decodeMessage(packet.message, r.message, error))
                return failure(ViciReply::Status::Broken, error);
            return r;
        // CmdUnknown goes around failure: the status is Unknown, but the connection stays open and
        // m_broken stays false.
        case ViciPacketType::CmdUnknown:
            r.status = ViciReply::Status::Unknown;
            r.error = QStringLiteral("charon does not know this command");
            return r;
        // Any other type, such as a confirm or a request, breaks the connection.
        default:
            return failure(ViciReply::Status::Broken, QStringLiteral("unexpected packet"));
        }
    }
}

ViciReply ViciClient::call(const QByteArray& command, const ViciSection& request,
                           const QDeadlineTimer& deadline)
{
    ViciPacket packet{ViciPacketType::CmdRequest, command, {}};
    QString error;
    if (!vici::encodeMessage(request, packet.message, error))
        return failure(ViciReply::Status::Broken, error);
    ViciReply r = send(packet, deadline);
    // No event handler is passed, so any events that arrive before the response are dropped.
    return r.ok() ? awaitResponse({}, deadline) : r;
}

ViciReply ViciClient::registration(ViciPacketType type, const QByteArray& event,
                                   const QDeadlineTimer& deadline)
{
    ViciReply r = send(ViciPacket{type, event, {}}, deadline);
    // Events already on their way before an unregistration is confirmed are passed over.
    for (ViciPacket packet; r.ok();) {
        r = receive(packet, deadline);
        // A failed receive ends the loop through its r.ok() test, and r is returned below; events
        // are skipped.
        if (!r.ok() || packet.type == ViciPacketType::Event)
            continue;
        if (packet.type == ViciPacketType::EventConfirm)
            return r;
        if (packet.type == ViciPacketType::EventUnknown) {
            r.status = ViciReply::Status::Unknown;
            r.error =
                QStringLiteral("charon does not know the event %1").arg(QString::fromLatin1(event));
            return r;
        }
        return failure(ViciReply::Status::Broken, QStringLiteral("unexpected packet"));
    }
    return r;
}

ViciReply ViciClient::streamedCall(const QByteArray& command, const ViciSection& request,
                                   const QByteArray& event, const EventHandler& onEvent,
                                   const QDeadlineTimer& deadline)
{
    // Registering before the command is sent means that no event the command produces arrives
    // unsubscribed.
    ViciReply r = registration(ViciPacketType::EventRegister, event, deadline);
    if (!r.ok())
        return r;
    ViciPacket packet{ViciPacketType::CmdRequest, command, {}};
    QString error;
    if (!vici::encodeMessage(request, packet.message, error))
        return failure(ViciReply::Status::Broken, error);
    r = send(packet, deadline);
    if (r.ok())
        r = awaitResponse(onEvent, deadline);
    // Any failure is returned as it stands, and no unregistration is tried.
    if (!r.ok())
        return r;
    const ViciReply off = registration(ViciPacketType::EventUnregister, event, deadline);
    // The command's reply is returned unless the unregistration fails, in which case the
    // unregistration's failure is returned instead.
    return off.ok() ? r : off;
}

} // namespace korvane::os
