/*
 * Serves a Unix stream socket in a temporary directory from a background thread and answers
 * VICI-framed packets in the way the chosen mode dictates. The constructor binds and listens, then
 * starts serve(). serve() polls the listener and every accepted connection until the destructor
 * sets m_stop and joins the thread. Each readable connection is handed to answer(), which reads
 * one length-prefixed segment, decodes it and replies; a false result closes that connection and
 * drops it. Command names and decoded requests are stored under m_mutex, so the test thread can
 * read them through lastRequest() and commands() while the server runs.
 */
#include "fake_vici_server.h"

#include "os/linux/vici_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

using namespace korvane::os;

namespace {

// Loops over recv until exactly size bytes have arrived; end of stream (0) or an error returns
// false, and the partly filled buffer is then left as it is.
bool readAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// If encoding fails, nothing is sent and the peer gets no reply; MSG_NOSIGNAL keeps a closed peer
// from raising SIGPIPE in the test process.
void sendPacket(int fd, const ViciPacket& packet)
{
    QByteArray frame;
    QString error;
    if (vici::encodePacket(packet, frame, error))
        (void)::send(fd, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
}

} // namespace

FakeViciServer::FakeViciServer(Mode mode) : m_mode(mode)
{
    m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray p = path().toLocal8Bit();
    memcpy(address.sun_path, p.constData(), size_t(p.size()));
    // Without the socket no test can run, so a failed bind or listen ends the process through
    // qFatal.
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listener, 8) != 0)
        qFatal("fake vici server: cannot listen on %s", p.constData());
    // The thread starts only after m_listener is bound and listening, because serve() polls it at
    // once.
    m_thread = std::thread([this] { serve(); });
}

FakeViciServer::~FakeViciServer()
{
    m_stop = true;
    // serve() rechecks m_stop at least once per 20 ms poll timeout, so join returns shortly after.
    m_thread.join();
    ::close(m_listener);
}

QString FakeViciServer::path() const
{
    return m_dir.filePath(QStringLiteral("charon.vici"));
}

ViciSection FakeViciServer::lastRequest(const QByteArray& command) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.value(command);
}

QList<QByteArray> FakeViciServer::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

void FakeViciServer::serve()
{
    std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
    while (!m_stop) {
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        // Walks backwards from the last connection down to index 1, so erasing an entry never
        // shifts one not yet visited; index 0 is the listener.
        for (size_t i = fds.size(); i-- > 1;) {
            if (fds[i].revents != 0 && !answer(fds[i].fd)) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + long(i));
            }
        }
        // A connection accepted here has revents 0 until the next poll, so it is answered no
        // earlier than the next round.
        if (fds[0].revents & POLLIN) {
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ++m_connections;
                fds.push_back({fd, POLLIN, 0});
            }
        }
    }
    for (size_t i = 1; i < fds.size(); ++i)
        ::close(fds[i].fd);
}

bool FakeViciServer::answer(int fd)
{
    unsigned char head[4];
    if (!readAll(fd, reinterpret_cast<char*>(head), 4))
        return false;
    const quint32 size =
        (quint32(head[0]) << 24) | (quint32(head[1]) << 16) | (quint32(head[2]) << 8) | head[3];
    QByteArray segment(int(size), Qt::Uninitialized);
    ViciPacket packet;
    QString error;
    // An oversized or undecodable segment, or a short read, closes the connection.
    if (size > quint32(vici::maxSegment) || !readAll(fd, segment.data(), size) ||
        !vici::decodePacket(segment, packet, error))
        return false;
    // Consumes the request but keeps the connection open with no reply.
    if (m_mode == Mode::Silent)
        return true;
    if (m_mode == Mode::Garbage) {
        const char bad[] = {0, 0, 0, 2, 9, 9};
        (void)::send(fd, bad, sizeof(bad), MSG_NOSIGNAL);
        return true;
    }
    // Packets that are not commands, such as event registrations, only get EventConfirm.
    if (packet.type != ViciPacketType::CmdRequest) {
        sendPacket(fd, {ViciPacketType::EventConfirm, {}, {}});
        return true;
    }
    ViciSection request;
    vici::decodeMessage(packet.message, request, error);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests[packet.name] = request;
        m_commands.append(packet.name);
    }
    QByteArray body;
    // A terminate without force=yes and timeout 0 is counted and never answered; the forced form
    // sets m_saDropped, which holds for every later connection, so list-sas stops reporting the
    // SA.
    if (m_mode == Mode::DeadPeer && packet.name == "terminate") {
        // charon waits for the peer unless told to drop the SA at once (force, no timeout).
        if (request.value("force") != "yes" || request.value("timeout").toInt() != 0) {
            ++m_peerWaits;
            return true;
        }
        m_saDropped = true;
    }
    // Streams one list-sa event named after the requested ike before the final response.
    if (m_mode == Mode::DeadPeer && packet.name == "list-sas" && !m_saDropped) {
        ViciSection event;
        event.addSection(request.value("ike"))
            .add("uniqueid", "1")
            .add("state", "ESTABLISHED")
            .add("remote-host", "198.18.64.1");
        vici::encodeMessage(event, body, error);
        sendPacket(fd, {ViciPacketType::Event, "list-sa", body});
    }
    if (packet.name == "initiate") {
        vici::encodeMessage(ViciSection().add("msg", "initiating"), body, error);
        sendPacket(fd, {ViciPacketType::Event, "control-log", body});
    }
    vici::encodeMessage(ViciSection().add("success", "yes"), body, error);
    sendPacket(fd, {ViciPacketType::CmdResponse, {}, body});
    return true;
}
