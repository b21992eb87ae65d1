/*
 * Finds and labels tunnel links of this network namespace through rtnetlink, using libnl. Each
 * public function first reads the links into a fresh cache with readLinks and works on that
 * snapshot. deviceWithAddress also reads the address cache and maps each matching address back to
 * its link by interface index. setAlias and clearAlias send a change request that carries only the
 * new alias. libnl errors become text through fail.
 */
#include "tunnel_link.h"

#include "os/linux/rtnetlink_handles.h"

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>

#include <cstring>
#include <memory>

namespace korvane::os::tunnel_link {

namespace {

using Link = NlLink;

/// Link kinds that carry a tunnel of their own; a virtual IP on any other link (a physical
/// interface, with the kernel's own ESP) has no device to name.
bool isTunnelKind(const char* kind)
{
    // A link with no kind reported is not a tunnel.
    return kind && (strcmp(kind, "tun") == 0 || strcmp(kind, "xfrm") == 0);
}

// Always returns false, so a caller can write return fail(...) or put it after ||.
bool fail(QString& error, const char* what, int rc)
{
    error =
        QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(nl_geterror(rc)));
    return false;
}

/// A route socket with the links of this namespace, read once.
struct Links
{
    // Declared before cache, so the cache is destroyed before the socket it was read through.
    NlSocket sk;
    NlCache cache;
};

bool readLinks(Links& links, QString& error)
{
    int rc = 0;
    // Each call opens its own socket; nothing is kept between calls.
    links.sk = connectRtnetlink(rc);
    if (!links.sk)
        return fail(error, "netlink connect", rc);
    links.cache = allocLinkCache(links.sk.get(), rc);
    if (!links.cache)
        return fail(error, "reading links", rc);
    return true;
}

bool sameAddress(nl_addr* candidate, const QHostAddress& address)
{
    if (!candidate)
        return false;
    const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(candidate));
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        if (nl_addr_get_family(candidate) != AF_INET || nl_addr_get_len(candidate) != 4)
            return false;
        const quint32 v4 = address.toIPv4Address();
        const unsigned char want[4] = {uchar(v4 >> 24), uchar(v4 >> 16), uchar(v4 >> 8), uchar(v4)};
        return memcmp(bytes, want, 4) == 0;
    }
    if (nl_addr_get_family(candidate) != AF_INET6 || nl_addr_get_len(candidate) != 16)
        return false;
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    // Q_IPV6ADDR already holds its 16 bytes in network order, so they compare directly.
    return memcmp(bytes, v6.c, 16) == 0;
}

bool changeAlias(nl_sock* sk, rtnl_link* link, const QByteArray& alias, QString& error)
{
    // The change object carries only the alias, so the request asks for no other change to the
    // link.
    Link change(rtnl_link_alloc());
    if (!change) {
        error = QStringLiteral("netlink: out of memory");
        return false;
    }
    rtnl_link_set_ifalias(change.get(), alias.constData());
    const int rc = rtnl_link_change(sk, link, change.get(), 0);
    // A negative rc is a libnl error code; it becomes error text and false.
    return rc >= 0 || fail(error, "setting the interface alias", rc);
}

} // namespace

QString deviceWithAddress(const QHostAddress& address, bool& present, QString& error)
{
    // Cleared first, so present is false on every early return.
    present = false;
    Links links;
    if (!readLinks(links, error))
        return {};
    nl_cache* raw = nullptr;
    const int rc = rtnl_addr_alloc_cache(links.sk.get(), &raw);
    if (rc < 0) {
        fail(error, "reading addresses", rc);
        return {};
    }
    NlCache addresses(raw);
    // Every address that matches is checked, not only the first: a match on a non-tunnel link sets
    // present, and the search goes on for a tunnel link.
    for (nl_object* o = nl_cache_get_first(addresses.get()); o; o = nl_cache_get_next(o)) {
        auto* a = reinterpret_cast<rtnl_addr*>(o);
        if (!sameAddress(rtnl_addr_get_local(a), address))
            continue;
        present = true;
        // The link is looked up by index in the snapshot read at the start, so a link added since
        // then is not found.
        Link link(rtnl_link_get(links.cache.get(), rtnl_addr_get_ifindex(a)));
        if (link && isTunnelKind(rtnl_link_get_type(link.get())))
            return QString::fromLocal8Bit(rtnl_link_get_name(link.get()));
    }
    return {};
}

bool setAlias(const QString& device, const QString& alias, QString& error)
{
    Links links;
    if (!readLinks(links, error))
        return false;
    // The device name is looked up in the same snapshot; a name absent from it gives "no device".
    Link link(rtnl_link_get_by_name(links.cache.get(), device.toLocal8Bit().constData()));
    if (!link) {
        error = QStringLiteral("no device %1").arg(device);
        return false;
    }
    return changeAlias(links.sk.get(), link.get(), alias.toUtf8(), error);
}

bool clearAlias(const QString& alias, QString& error)
{
    Links links;
    if (!readLinks(links, error))
        return false;
    const QByteArray wanted = alias.toUtf8();
    // One failed change does not stop the loop. ok keeps any failure while the other links are
    // still tried, and error holds the text of the last one.
    bool ok = true;
    for (nl_object* o = nl_cache_get_first(links.cache.get()); o; o = nl_cache_get_next(o)) {
        auto* link = reinterpret_cast<rtnl_link*>(o);
        const char* current = rtnl_link_get_ifalias(link);
        // The UTF-8 alias is compared byte for byte, and a link without an alias is skipped.
        if (current && wanted == current)
            ok = changeAlias(links.sk.get(), link, QByteArray(""), error) && ok;
    }
    // Also true when no link carried the alias.
    return ok;
}

} // namespace korvane::os::tunnel_link
