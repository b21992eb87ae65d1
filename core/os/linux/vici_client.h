#pragma once

#include "vici_message.h"

#include <QDeadlineTimer>

#include <functional>

namespace korvane::os {

/// Packet types of the VICI packet layer.
enum class ViciPacketType : quint8
{
    CmdRequest = 0,
    CmdResponse = 1,
    CmdUnknown = 2,
    EventRegister = 3,
    EventUnregister = 4,
    EventConfirm = 5,
    EventUnknown = 6,
    Event = 7,
};

/// One packet: its type, its name (named types only) and its encoded message (if any).
struct ViciPacket
{
    ViciPacketType type = ViciPacketType::CmdRequest;
    QByteArray name;
    QByteArray message;

    bool operator==(const ViciPacket& o) const
    {
        return type == o.type && name == o.name && message == o.message;
    }
};

namespace vici {

/// Largest transport segment charon accepts or sends (without the length field).
constexpr int maxSegment = 512 * 1024;

/// Frames `packet` for the socket: 32-bit big-endian length, then the packet.
bool encodePacket(const ViciPacket& packet, QByteArray& frame, QString& error);
/// Reads one packet from a segment (the bytes after the length field).
bool decodePacket(const QByteArray& segment, ViciPacket& packet, QString& error);

} // namespace vici

/// Outcome of one exchange with charon.
struct ViciReply
{
    enum class Status
    {
        Ok,
        /// Nothing listens on the socket (charon not running, or no access to it).
        NoDaemon,
        /// The deadline passed before the exchange completed.
        TimedOut,
        /// The connection broke or charon sent something malformed.
        Broken,
        /// charon does not know the command or the event.
        Unknown,
    };
    Status status = Status::Ok;
    ViciSection message;
    QString error;

    bool ok() const { return status == Status::Ok; }
    /// charon's verdict in a command's reply: `success = yes`.
    bool succeeded() const { return ok() && message.value("success") == "yes"; }
};

/// A connection to charon's VICI socket (a Unix socket path). One command at a time; every
/// wait ends by its deadline (a monotonic clock). After a failed exchange the connection is
/// closed and every later call fails: open a new client.
class ViciClient
{
public:
    using EventHandler = std::function<void(const ViciSection&)>;

    explicit ViciClient(const QString& socketPath);
    ~ViciClient();
    ViciClient(const ViciClient&) = delete;
    ViciClient& operator=(const ViciClient&) = delete;

    /// Connects to the socket; the calls below connect on first use as well.
    ViciReply open(const QDeadlineTimer& deadline);
    /// Sends the command and returns charon's response.
    ViciReply call(const QByteArray& command, const ViciSection& request,
                   const QDeadlineTimer& deadline);
    /// Sends the command while registered for `event`, handing each such event to `onEvent`
    /// until the response arrives (used for initiate, terminate and the list commands).
    ViciReply streamedCall(const QByteArray& command, const ViciSection& request,
                           const QByteArray& event, const EventHandler& onEvent,
                           const QDeadlineTimer& deadline);

private:
    ViciReply send(const ViciPacket& packet, const QDeadlineTimer& deadline);
    ViciReply receive(ViciPacket& packet, const QDeadlineTimer& deadline);
    ViciReply awaitResponse(const EventHandler& onEvent, const QDeadlineTimer& deadline);
    ViciReply registration(ViciPacketType type, const QByteArray& event,
                           const QDeadlineTimer& deadline);
    ViciReply readExactly(char* data, int size, const QDeadlineTimer& deadline);
    ViciReply failure(ViciReply::Status status, const QString& error);
    void close();

    QString m_path;
    int m_fd = -1;
    bool m_broken = false;
};

} // namespace korvane::os
