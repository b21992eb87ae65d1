#pragma once

#include <QLocale>
#include <QString>

namespace korvane {

/// The name of the country with the two-letter code in the language of `language`, from the
/// system's locale data; empty when that data has no name for the code (a user-assigned code,
/// or anything that is not two letters), so the caller keeps the service's own name.
QString countryNameIn(const QString& code, const QLocale& language);

} // namespace korvane
