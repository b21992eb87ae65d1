#include "country_name.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace korvane {

namespace {

/// Codes left to private use: the locale data names some of them, but not as countries.
bool isUserAssigned(const QString& code)
{
    const QChar first = code.at(0);
    const QChar second = code.at(1);
    return code == QLatin1String("AA") || code == QLatin1String("ZZ") ||
           (first == QLatin1Char('Q') && second >= QLatin1Char('M')) ||
           (first == QLatin1Char('X') && second != QLatin1Char('K'));
}

} // namespace

QString countryNameIn(const QString& code, const QLocale& language)
{
    const QString region = code.toUpper();
    if (region.size() != 2 || region.at(0) < QLatin1Char('A') || region.at(0) > QLatin1Char('Z') ||
        region.at(1) < QLatin1Char('A') || region.at(1) > QLatin1Char('Z') ||
        isUserAssigned(region))
        return QString();
    const icu::Locale place("", region.toLatin1().constData());
    const icu::Locale reader(language.name().toLatin1().constData());
    icu::UnicodeString name;
    place.getDisplayCountry(reader, name);
    const QString result(reinterpret_cast<const QChar*>(name.getBuffer()), name.length());
    // Without a name the locale data hands back the code itself.
    return result == region ? QString() : result;
}

} // namespace korvane
