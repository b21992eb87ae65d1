#include "os/network_guard.h"

#include <QRegularExpression>

namespace korvane {
namespace os {

bool isDeviceName(const QString& name)
{
    // Anchored to the whole text: a plain "$" would also match before a final line break.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_.-]{1,15}")));
    return pattern.match(name).hasMatch() && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

} // namespace os
} // namespace korvane
