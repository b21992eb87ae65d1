#pragma once

// What the whole-program tests ask of the lab's stand-in service.

#include "support/lab_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace korvane::test {

/// Back to the service's normal replies, except that it names this build's own version as the
/// latest, so an elevated start offers no update.
inline bool latestVersionIsThisOne()
{
    const QJsonObject version{{QStringLiteral("version"), QStringLiteral("1.2.3.10")},
                              {QStringLiteral("version_int"), 12310},
                              {QStringLiteral("url"), QString()},
                              {QStringLiteral("changelog"), QString()}};
    const QJsonObject body{{QStringLiteral("data"), version}};
    const QJsonObject override{
        {QStringLiteral("path"), QStringLiteral("/versions/windows/ru")},
        {QStringLiteral("body"),
         QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))}};
    StandInClient service(LabEnv::current());
    return service.control({{QStringLiteral("reset"), true}}) &&
           service.control({{QStringLiteral("override"), QJsonArray{override}}});
}

} // namespace korvane::test
