#include "probe_run.h"

#include <QProcess>

namespace korvane {
namespace test {

namespace {
const int PROBE_TIMEOUT_MS = 30000;
}

ProbeRun runProbe(const QString& probePath, const QStringList& arguments,
                  const QProcessEnvironment& environment, const QString& workingDirectory,
                  bool asNobody)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workingDirectory);
    if (asNobody) {
        process.start(QStringLiteral("setpriv"),
                      QStringList{QStringLiteral("--reuid=nobody"),
                                  QStringLiteral("--regid=nogroup"),
                                  QStringLiteral("--clear-groups"), probePath} +
                          arguments);
    } else {
        process.start(probePath, arguments);
    }
    ProbeRun run;
    run.finished = process.waitForFinished(PROBE_TIMEOUT_MS);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(PROBE_TIMEOUT_MS);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = QString::fromUtf8(process.readAllStandardError());
    const QStringList lines =
        QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            run.values.insert(line.left(eq), line.mid(eq + 1));
    }
    return run;
}

QString probePath()
{
    return QStringLiteral(SETTINGS_PROBE);
}

} // namespace test
} // namespace korvane
