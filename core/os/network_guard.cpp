#include "os/network_guard.h"

#include <QRegularExpression>

namespace korvane {
namespace os {

bool isDeviceName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_.-]{1,15}$"));
    return pattern.match(name).hasMatch() && name != QLatin1String(".") &&
           name != QLatin1String("..");
}

} // namespace os
} // namespace korvane
