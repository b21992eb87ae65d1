// libFuzzer target: the helper's decoding of its typed arguments. The input is split into the
// fields of a route (destination, prefix, gateway, interface) and of a dial-up entry and dial
// (name, host, user, password), decoded as the helper decodes them, and checked. Whatever passes
// must be a half of the default route on a tunnel device, or dial-up values without a control
// character or line break.

#include "call_checks.h"
#include "os/routes.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

bool hasControl(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> fields =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)).split('\0');
    const auto field = [&](int i) { return QString::fromUtf8(fields.value(i)); };

    // A route as it travels: addresses as text, the prefix and interface as numbers.
    korvane::os::RouteRow row;
    row.destination = QHostAddress(field(0));
    row.prefixLength = fields.value(1).toInt();
    row.gateway = field(2).isEmpty() ? QHostAddress() : QHostAddress(field(2));
    row.interfaceIndex = fields.value(3).toUInt();
    const QString routeWhy =
        korvane::helper::call_checks::tunnelRoute(row, [](quint32 index) { return index == 7; });
    if (routeWhy.isEmpty() &&
        (row.prefixLength != 1 || !row.gateway.isNull() || row.interfaceIndex != 7 ||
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
    return 0;
}
