/*
 * Wraps the system dpkg tools to read a package's control fields, compare versions and query the
 * machine and the installed package. runTool starts a tool by absolute path with LC_ALL=C and no
 * input. It bounds each start and finish by a time limit and caps the output kept. readControlFile
 * chains two processes instead: dpkg-deb writes the package's control archive into tar, which
 * prints the control member. readDebFields then parses Package, Version and Architecture from that
 * text. A nonzero or -1 exit code marks failure throughout, and the error text comes from the
 * failing tool's standard error.
 */
#include "os/linux/deb_package.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace korvane {
namespace os {

namespace {

// Absolute paths, so PATH in the caller's environment cannot choose another program.
const char* const DPKG = "/usr/bin/dpkg";
const char* const DPKG_DEB = "/usr/bin/dpkg-deb";
const char* const DPKG_QUERY = "/usr/bin/dpkg-query";
const char* const TAR = "/usr/bin/tar";
// Applied separately to starting and to finishing, so one runTool call can wait up to about twice
// this.
constexpr int TOOL_LIMIT_MS = 30000;
/// Field values are short; more output than this is not a package's control file.
constexpr qint64 OUTPUT_LIMIT = 64 * 1024;

// exitCode is -1 for a tool that could not start, ran too long or crashed; error is filled only
// when exitCode is nonzero.
struct ToolRun
{
    int exitCode = -1;
    QByteArray output;
    QString error;
};

ToolRun runTool(const char* program, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(QString::fromLatin1(program));
    process.setArguments(arguments);
    // Untranslated messages and no pager, whatever the caller's environment says.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    // Standard input is the null device, so a tool that reads input gets end of file at once
    // instead of waiting.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(TOOL_LIMIT_MS))
        return {-1,
                {},
                QStringLiteral("%1 could not be started: %2")
                    .arg(QString::fromLatin1(program), process.errorString())};
    if (!process.waitForFinished(TOOL_LIMIT_MS)) {
        process.kill();
        // Waits after kill so the process is reaped before the QProcess goes out of scope.
        process.waitForFinished();
        return {-1, {}, QStringLiteral("%1 took too long").arg(QString::fromLatin1(program))};
    }
    ToolRun run;
    // Output past 64 KiB is dropped without notice.
    run.output = process.readAllStandardOutput().left(OUTPUT_LIMIT);
    // A crash counts as -1 whatever exit code QProcess reports.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (run.exitCode != 0)
        run.error = QString::fromUtf8(process.readAllStandardError().left(OUTPUT_LIMIT)).trimmed();
    return run;
}

/// The package's control file. `dpkg-deb --field` would unpack the control member into a folder
/// with tar, which as root gives each file its recorded owner; the helper's unit filters chown
/// out, so that fails there. The member goes from the control archive to tar's output instead.
ToolRun readControlFile(const QString& path)
{
    QProcess archive;
    QProcess tar;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    archive.setProcessEnvironment(environment);
    tar.setProcessEnvironment(environment);
    archive.setStandardInputFile(QProcess::nullDevice());
    // Connects dpkg-deb's standard output to tar's standard input; this must be set before either
    // process starts.
    archive.setStandardOutputProcess(&tar);
    archive.start(QString::fromLatin1(DPKG_DEB),
                  {QStringLiteral("--ctrl-tarfile"), QStringLiteral("--"), path});
    // --no-anchored lets "control" match a member such as "./control"; --occurrence stops at the
    // first match.
    tar.start(QString::fromLatin1(TAR),
              {QStringLiteral("--extract"), QStringLiteral("--to-stdout"),
               QStringLiteral("--file=-"), QStringLiteral("--occurrence"),
               QStringLiteral("--no-anchored"), QStringLiteral("control")});
    // tar is awaited first because it ends only after dpkg-deb's output ends. A process that
    // failed to start also makes waitForFinished false and takes this branch.
    const bool ended = tar.waitForFinished(TOOL_LIMIT_MS) && archive.waitForFinished(TOOL_LIMIT_MS);
    if (!ended) {
        archive.kill();
        tar.kill();
        archive.waitForFinished();
        tar.waitForFinished();
        return {-1, {}, QStringLiteral("Reading the package took too long")};
    }
    ToolRun run;
    run.output = tar.readAllStandardOutput().left(OUTPUT_LIMIT);
    const auto failed = [](QProcess& process) {
        return process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0;
    };
    // Any failure of either process collapses to exit code 1.
    run.exitCode = failed(archive) || failed(tar) ? 1 : 0;
    if (run.exitCode != 0)
        run.error = QString::fromUtf8(
                        (failed(archive) ? archive : tar).readAllStandardError().left(OUTPUT_LIMIT))
                        .trimmed();
    return run;
}

} // namespace

// Fields are filled only from a successful read; error explains the first reason none or not all
// could be read.
DebFields readDebFields(const QString& path)
{
    const ToolRun run = readControlFile(path);
    DebFields fields;
    if (run.exitCode != 0) {
        // Used when the failing tool wrote nothing to standard error.
        fields.error = run.error.isEmpty() ? QStringLiteral("Not a Debian package") : run.error;
        return fields;
    }
    for (const QByteArray& line : run.output.split('\n')) {
        const int colon = line.indexOf(':');
        // Skips lines without a colon or starting with one. Continuation lines begin with a space,
        // so their names never equal the three wanted.
        if (colon <= 0)
            continue;
        const QString name = QString::fromUtf8(line.left(colon));
        // "Version: 1.2-3" gives name "Version" and value "1.2-3"; a later line with the same name
        // overwrites an earlier one.
        const QString value = QString::fromUtf8(line.mid(colon + 1)).trimmed();
        if (name == QLatin1String("Package"))
            fields.package = value;
        else if (name == QLatin1String("Version"))
            fields.version = value;
        else if (name == QLatin1String("Architecture"))
            fields.architecture = value;
    }
    // The fields that were found are still returned alongside the error.
    if (fields.package.isEmpty() || fields.version.isEmpty() || fields.architecture.isEmpty())
        fields.error = QStringLiteral("The package's control fields are incomplete");
    return fields;
}

bool isLaterDebVersion(const QString& candidate, const QString& installed)
{
    // dpkg warns about, but accepts, some malformed versions: only well-formed ones are compared.
    static const QRegularExpression wellFormed(QStringLiteral("^([0-9]+:)?[0-9][A-Za-z0-9.+~-]*$"));
    if (!wellFormed.match(candidate).hasMatch() || !wellFormed.match(installed).hasMatch())
        return false;
    // Exit code 0 means candidate is greater; a failed or timed-out run also reads as not later.
    return runTool(DPKG, {QStringLiteral("--compare-versions"), candidate, QStringLiteral("gt"),
                          installed})
               .exitCode == 0;
}

QString debArchitecture()
{
    const ToolRun run = runTool(DPKG, {QStringLiteral("--print-architecture")});
    // Empty when dpkg fails; the trailing newline is trimmed.
    return run.exitCode == 0 ? QString::fromUtf8(run.output).trimmed() : QString();
}

QString installedDebVersion(const QString& package)
{
    // The format prints, for example, "installed 1.2-3". Any other status, such as a package that
    // left only its configuration files, gives an empty result.
    const ToolRun run =
        runTool(DPKG_QUERY, {QStringLiteral("--show"),
                             QStringLiteral("--showformat=${db:Status-Status} ${Version}"),
                             QStringLiteral("--"), package});
    if (run.exitCode != 0)
        return QString();
    const QStringList parts = QString::fromUtf8(run.output).trimmed().split(QLatin1Char(' '));
    // A package with no version yields one part and so an empty result.
    return parts.size() == 2 && parts[0] == QLatin1String("installed") ? parts[1] : QString();
}

} // namespace os
} // namespace korvane
