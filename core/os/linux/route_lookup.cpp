/*
 * Asks the kernel's routing, over a one-shot rtnetlink socket, which device a packet to an address
 * would leave by. wayTo builds one RTM_GETROUTE request for the host address, sends it, reads one
 * reply, and hands that reply to parse, which turns the first route or error message in it into a
 * Way. Nothing is kept between calls.
 */
#include "os/linux/route_lookup.h"

#include "os/linux/fd.h"

#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace korvane::os::route_lookup {

namespace {

/// One RTM_GETROUTE request: the header, the message and the destination attribute.
struct Request
{
    nlmsghdr header;
    rtmsg message;
    // Sized for the longer IPv6 destination; nlmsg_len tells the kernel how much of it is used.
    char attributes[RTA_SPACE(16)];
};

QString systemError(const char* what, int code)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(code)));
}

// Walks the reply's messages and stops at the first error or route. The route's RTA_OIF gives the
// device; a local route keeps its device with `local` set, and any type other than unicast or
// local clears the device. A reply with neither sets "no answer".
Way parse(const char* reply, ssize_t length, QString& error)
{
    Way way;
    for (auto* h = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(h, size_t(length));
         h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_type == NLMSG_ERROR) {
            // The kernel reports the errno negated in the error message.
            const int code = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
            // No route at all is an answer, not a failure.
            if (code != ENETUNREACH && code != EHOSTUNREACH)
                error = systemError("route lookup", code);
            return way;
        }
        if (h->nlmsg_type != RTM_NEWROUTE)
            continue;
        const auto* message = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
        way.local = message->rtm_type == RTN_LOCAL;
        // `left` bounds the attribute walk to this message's payload, so RTA_OK stops at its end.
        int left = int(RTM_PAYLOAD(h));
        for (const rtattr* a = RTM_RTA(message); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(quint32))
                std::memcpy(&way.interfaceIndex, RTA_DATA(a), sizeof(quint32));
        }
        if (message->rtm_type != RTN_UNICAST && !way.local)
            way.interfaceIndex = 0; // blackhole, unreachable, prohibit
        return way;
    }
    error = QStringLiteral("route lookup: no answer");
    return way;
}

} // namespace

Way wayTo(const QHostAddress& address, QString& error)
{
    error.clear();
    const bool v4 = address.protocol() == QAbstractSocket::IPv4Protocol;
    if (!v4 && address.protocol() != QAbstractSocket::IPv6Protocol) {
        error = QStringLiteral("route lookup: not an address");
        return {};
    }
    Request request{};
    const int addressLength = v4 ? 4 : 16;
    // The length covers the header, the rtmsg and the one attribute in use, with 4 or 16 address
    // bytes.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(addressLength);
    request.header.nlmsg_type = RTM_GETROUTE;
    // A plain request, not a dump: one route is asked for, so one answer is read.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.message.rtm_family = v4 ? AF_INET : AF_INET6;
    // A full-length prefix asks for the route to this one host, not to a network.
    request.message.rtm_dst_len = v4 ? 32 : 128;
    auto* destination = reinterpret_cast<rtattr*>(request.attributes);
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(addressLength);
    if (v4) {
        const quint32 networkOrder = qToBigEndian(address.toIPv4Address());
        std::memcpy(RTA_DATA(destination), &networkOrder, 4);
    } else {
        const Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(RTA_DATA(destination), raw.c, 16);
    }

    const Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!sock.valid()) {
        error = systemError("netlink socket", errno);
        return {};
    }
    sockaddr_nl kernel{};
    // A zero nl_pid addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &request, request.header.nlmsg_len, 0,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        error = systemError("route lookup", errno);
        return {};
    }
    // A single lookup is answered with one recv. EINTR is retried, and any other error fails the
    // lookup.
    char reply[8192];
    ssize_t length = 0;
    do {
        length = ::recv(sock.get(), reply, sizeof(reply), 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        error = systemError("route lookup", errno);
        return {};
    }
    return parse(reply, length, error);
}

} // namespace korvane::os::route_lookup
