// libFuzzer target: the helper's OpenVPN configuration check on arbitrary text. Whatever it
// passes must hold no directive that runs a program or names a file, and nothing that
// OpenVPN's own line reader would take differently (a quote, an escape, a control character).

#include "openvpn_config_check.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const korvane::helper::ConfigCheck check = korvane::helper::checkOpenVpnConfig(text);
    if (!check.ok)
        return 0;
    static const QStringList forbidden{
        QStringLiteral("up"),        QStringLiteral("down"),
        QStringLiteral("plugin"),    QStringLiteral("script-security"),
        QStringLiteral("config"),    QStringLiteral("log"),
        QStringLiteral("cd"),        QStringLiteral("chroot"),
        QStringLiteral("management")};
    bool inBlock = false;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("</")))
            inBlock = false;
        else if (trimmed.startsWith(QLatin1Char('<')))
            inBlock = true;
        if (inBlock)
            continue;
        for (const QChar c : line) {
            if (c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('\\') ||
                (c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() > 0x7e)
                abort();
        }
        const QString directive =
            trimmed.section(QLatin1Char(' '), 0, 0).section(QLatin1Char('\t'), 0, 0);
        if (forbidden.contains(directive))
            abort();
    }
    return 0;
}
