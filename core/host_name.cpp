#include "host_name.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace korvane {

bool isValidHostName(const QString& host)
{
    // Anchored to the whole text: a plain "$" would also match before a final line break.
    static const QRegularExpression name(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?")));
    static const QRegularExpression ipv6(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Fa-f:.]{2,45}")));
    // The characters are checked first: the address parser itself forgives surrounding blanks.
    if (host.contains(QLatin1Char(':')))
        return ipv6.match(host).hasMatch() && !QHostAddress(host).isNull();
    return name.match(host).hasMatch() && !host.contains(QLatin1String(".."));
}

} // namespace korvane
