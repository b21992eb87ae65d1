#pragma once

#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace korvane {
namespace test {

/// What one run of the settings probe printed.
struct ProbeRun
{
    bool finished = false;
    int exitCode = -1;
    QMap<QString, QString> values;
    QString errors;
};

/// Runs the settings probe at probePath with the arguments, environment and working directory;
/// with asNobody it runs as the user "nobody" (the caller must be root).
ProbeRun runProbe(const QString& probePath, const QStringList& arguments,
                  const QProcessEnvironment& environment, const QString& workingDirectory,
                  bool asNobody = false);

/// The probe's build path.
QString probePath();

} // namespace test
} // namespace korvane
