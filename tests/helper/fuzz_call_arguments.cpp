// libFuzzer target: the helper's decoding of its typed arguments. The input is split into the
// fields of a route (destination, prefix, gateway, interface), of a dial-up entry and dial
// (name, host, user, password), of the tunnel's resolvers (device, servers) and of a rule
// endpoint (address, port, transport) and device, decoded by the same functions the bus glue's
// decoding ends in (os/helper/helper_protocol.h), and checked. "lo"
// stands for the helper's own tunnel device. Whatever passes must be a half of the default route
// on that device, dial-up values without a control character
// or line break, and addresses whose text is nothing but an address's characters (it goes into
// the resolver file and the rule text).

#include "call_checks.h"
#include "os/helper/helper_protocol.h"
#include "os/linux/linux_firewall.h"
#include "os/routes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <net/if.h>

namespace {

bool hasControl(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

/// Only hexadecimal digits, dots and colons: nothing that could end a line or a rule.
bool plainAddressText(const QHostAddress& address)
{
    for (const QChar c : address.toString()) {
        if (!isxdigit(c.unicode() < 0x80 ? c.toLatin1() : 'g') && c != QLatin1Char('.') &&
            c != QLatin1Char(':'))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> fields =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)).split('\0');
    const auto field = [&](int i) { return QString::fromUtf8(fields.value(i)); };

    const quint32 lo = if_nametoindex("lo");
    const korvane::helper::call_checks::OwnDevices ours{{QStringLiteral("lo"), lo}};
    const auto isLo = [lo](quint32 index) { return index != 0 && index == lo; };

    // A route as it travels: addresses as text, the prefix and interface as numbers.
    const korvane::os::RouteRow row = korvane::helper::routeRow(field(0), fields.value(1).toInt(),
                                                                field(2), fields.value(3).toUInt());
    const QString routeWhy = korvane::helper::call_checks::tunnelRoute(row, ours, isLo);
    if (routeWhy.isEmpty() &&
        (row.prefixLength != 1 || !row.gateway.isNull() || row.interfaceIndex != lo ||
         !(row.destination.toString() == QLatin1String("0.0.0.0") ||
           row.destination.toString() == QLatin1String("128.0.0.0") ||
           row.destination.toString() == QLatin1String("::") ||
           row.destination.toString() == QLatin1String("8000::"))))
        abort();

    const QString name = field(4), host = field(5), user = field(6), password = field(7);
    if (korvane::helper::call_checks::entryValues(name, host, user).isEmpty() &&
        (hasControl(name) || hasControl(host) || hasControl(user) ||
         host.contains(QLatin1Char(' '))))
        abort();
    if (korvane::helper::call_checks::dialValues(name, user, password).isEmpty() &&
        (hasControl(user) || hasControl(password)))
        abort();

    // The resolvers, every one of them reached through "lo".
    QList<QHostAddress> servers;
    for (const QByteArray& text : fields.value(9).split(','))
        servers << QHostAddress(QString::fromUtf8(text));
    if (korvane::helper::call_checks::tunnelResolvers(field(8), servers, ours, isLo,
                                                      [lo](const QHostAddress&) { return lo; })
            .isEmpty()) {
        for (const QHostAddress& server : servers) {
            if (!plainAddressText(server))
                abort();
        }
    }

    // A rule endpoint: what passes is rendered into the rule text.
    korvane::os::FirewallPolicy policy;
    policy.state = korvane::os::TunnelState::Connected;
    policy.killSwitch = true;
    policy.endpoints.append(korvane::helper::vpnEndpoint(
        field(10), quint16(fields.value(11).toUInt()), fields.value(13).toInt()));
    policy.tunnelDevice = field(12);
    korvane::os::FirewallPolicy reference = policy;
    reference.endpoints.first().address = QHostAddress(QStringLiteral("198.18.2.2"));
    reference.endpoints.first().port = 1194;
    reference.tunnelDevice = QStringLiteral("lo");
    if (korvane::helper::call_checks::firewallPolicy(policy, ours, isLo).isEmpty() &&
        (!plainAddressText(policy.endpoints.first().address) ||
         korvane::os::LinuxFirewall::ruleset(policy).count('\n') !=
             korvane::os::LinuxFirewall::ruleset(reference).count('\n')))
        abort();
    return 0;
}
