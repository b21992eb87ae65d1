/*
 * Makes and removes persistent layer-3 tun devices through /dev/net/tun. make and remove both open
 * the clone device and attach it by name. make passes the prefix with "%d", so the kernel picks
 * the next free number and writes the final name back into the request; it then marks the device
 * persistent so it outlives the descriptor. remove attaches to an existing device and clears that
 * flag, so the device goes when the descriptor closes.
 */
#include "os/linux/tun_device.h"

#include "os/firewall.h"
#include "os/linux/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

namespace korvane::os::tun_device {

namespace {

// Joins a label with the system's text for an errno code, as "label: message".
QString systemError(const QString& what, int code)
{
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(strerror(code)));
}

/// Attaches `file` to the tun device `name` (made when missing); false with `error` set.
bool attach(const Fd& file, const QByteArray& name, ifreq& request, QString& error)
{
    // A failed open is reported here, with the errno that open left.
    if (!file.valid()) {
        error = systemError(QStringLiteral("/dev/net/tun"), errno);
        return false;
    }
    std::memset(&request, 0, sizeof(request));
    // The request is zeroed first and at most IFNAMSIZ-1 bytes are copied, so the name stays
    // NUL-terminated even when a longer one is cut.
    std::strncpy(request.ifr_name, name.constData(), IFNAMSIZ - 1);
    // IFF_TUN makes a layer-3 device; IFF_NO_PI sends packets with no extra packet-information
    // header.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(file.get(), TUNSETIFF, &request) < 0) {
        error = systemError(QStringLiteral("tun device %1").arg(QString::fromLatin1(name)), errno);
        return false;
    }
    return true;
}

} // namespace

Made make(const QString& prefix, QString& error)
{
    const Fd file(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ifreq request;
    // For prefix "vpn", the kernel turns "vpn%d" into the first free name, such as "vpn0", and
    // writes it back into request.ifr_name.
    if (!attach(file, prefix.toLatin1() + "%d", request, error))
        return {};
    const QString name = QString::fromLatin1(request.ifr_name);
    if (::ioctl(file.get(), TUNSETPERSIST, 1) < 0) {
        error = systemError(QStringLiteral("tun device %1").arg(name), errno);
        return {}; // the device goes with the descriptor
    }
    // An index of 0 means the lookup failed, which is the same value Made::isNull tests.
    const unsigned index = if_nametoindex(request.ifr_name);
    if (index == 0) {
        error = systemError(QStringLiteral("tun device %1").arg(name), errno);
        return {};
    }
    return {name, index};
}

bool remove(const QString& name, const QString& prefix, QString& error)
{
    if (!name.startsWith(prefix) || !isDeviceName(name)) {
        error = QStringLiteral("'%1' is not a device of ours").arg(name.left(IFNAMSIZ));
        return false;
    }
    // A device that is already gone counts as removed, so calling remove twice succeeds.
    if (if_nametoindex(name.toLatin1().constData()) == 0)
        return true;
    // Attached once more and no longer persistent, it goes when this descriptor closes.
    const Fd file(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ifreq request;
    // An exact name with no "%d" reaches the existing device rather than a newly numbered one.
    if (!attach(file, name.toLatin1(), request, error))
        return false;
    if (::ioctl(file.get(), TUNSETPERSIST, 0) < 0) {
        error = systemError(QStringLiteral("tun device %1").arg(name), errno);
        return false;
    }
    return true;
}

} // namespace korvane::os::tun_device
