#include "tcp_low_delay.h"

#include <cerrno>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using ConnectCall = int (*)(int, const sockaddr*, socklen_t);

/// The C library's connect (or a sanitizer's in front of it), looked up once.
ConnectCall nextConnect()
{
    static const ConnectCall next = reinterpret_cast<ConnectCall>(dlsym(RTLD_NEXT, "connect"));
    return next;
}

bool isTcp(int fd, const sockaddr* address)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return false;
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

} // namespace

// Stands in front of the C library's connect for the whole process: Qt's sockets included, which
// no Qt interface reaches. A failed setsockopt leaves the connection as it was.
extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* address,
                                                              socklen_t length)
{
    if (isTcp(fd, address)) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    const ConnectCall next = nextConnect();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, address, length);
}

namespace korvane {
namespace os {

bool tcpLowDelayConnects()
{
    // Ours only where the executable exports it: the process's own lookup finds it first.
    return nextConnect() && dlsym(RTLD_DEFAULT, "connect") == reinterpret_cast<void*>(&connect);
}

} // namespace os
} // namespace korvane
