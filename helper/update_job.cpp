/*
 * Starts and carries out the install of the update package kept in the helper's folder. start()
 * launches the job program either as a transient systemd unit through systemd-run or, where
 * systemd is not running, as a detached process. That job process then calls run(), which takes
 * the folder's lock, marks the record as installing, and runs apt-get on the package while copying
 * its status percentages into the record. The exclusive lock held by run() is what
 * UpdateRecord::jobRuns looks for, so a record left as installing with no lock holder reads as
 * failed. The package file is removed whatever the outcome.
 */
#include "update_job.h"

#include "helper_log.h"
#include "os/detached_start.h"
#include "os/linux/deb_package.h"
#include "update_receiver.h"
#include "update_record.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvane::helper {

namespace {

const char* const SYSTEMD_RUN = "/usr/bin/systemd-run";
const char* const APT_GET = "/usr/bin/apt-get";
/// The transient unit's name: one install at a time.
const char* const UNIT_NAME = "korvane-update";
// Used three ways: for systemd-run to return, for apt-get to start, and for apt-get to exit after
// it has been terminated.
constexpr int START_LIMIT_MS = 30000;
/// An install that downloads dependencies may take long; beyond this it is stopped.
constexpr int INSTALL_LIMIT_MS = 30 * 60 * 1000;
/// Lines of the tools' output kept for the failure's reason.
constexpr int REASON_LINES = 4;

// Both must hold, the systemd runtime directory and an executable systemd-run; if either is
// missing, start() falls back to a detached process.
bool systemdRuns()
{
    // As sd_booted() tells.
    return QFileInfo(QStringLiteral("/run/systemd/system")).isDir() &&
           QFileInfo(QString::fromLatin1(SYSTEMD_RUN)).isExecutable();
}

/// Follows apt's status lines ("pmstatus:PACKAGE:PERCENT:TEXT") into the record.
void noteProgress(const QByteArray& output, UpdateRecord& record, const QString& folder)
{
    // Each call sees only the output read since the last poll, and each status line found may
    // rewrite the record.
    for (const QByteArray& line : output.split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        // Lines with fewer than three fields or with another tag, such as dlstatus, are skipped.
        if (fields.size() < 3 || fields[0] != "pmstatus")
            continue;
        // Example: "pmstatus:korvane:42.8571:Unpacking" gives 42; a field that is not a number
        // gives 0, which never raises the percentage.
        const int percent = int(fields[2].toDouble());
        // Only a rise is recorded, and it is capped at 99, so 100 is set only on the success path
        // in run().
        if (percent > record.percent) {
            record.percent = qBound(0, percent, 99);
            record.write(folder);
        }
    }
}

QString lastLines(const QByteArray& output)
{
    QStringList lines;
    for (const QByteArray& line : output.split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty() && !text.startsWith(QLatin1String("pmstatus:")) &&
            !text.startsWith(QLatin1String("dlstatus:")))
            lines << text;
    }
    // Keeps the last four lines that are neither blank nor status lines, joined by spaces and cut
    // to 1000 characters; with six such lines, mid(2) keeps lines three to six, and with two,
    // mid(0) keeps both.
    return lines.mid(qMax(0, lines.size() - REASON_LINES)).join(QLatin1Char(' ')).left(1000);
}

} // namespace

UpdateJobStart UpdateJob::start(const QString& jobProgram, const QString& folder,
                                const QString& version)
{
    // Without systemd, the job gets the folder and version as its arguments and "/" as its working
    // directory.
    if (!systemdRuns()) {
        const os::DetachedStart started =
            os::startDetached(jobProgram, {folder, version}, QStringLiteral("/"));
        return {started.started, started.reason};
    }
    QProcess run;
    run.setProgram(QString::fromLatin1(SYSTEMD_RUN));
    // Everything after "--" is the job's own command line; --collect unloads the unit even after a
    // failure, and --no-block makes systemd-run return without waiting for the job.
    run.setArguments({QStringLiteral("--unit=%1").arg(QString::fromLatin1(UNIT_NAME)),
                      QStringLiteral("--collect"), QStringLiteral("--quiet"),
                      QStringLiteral("--no-block"), QStringLiteral("--service-type=exec"),
                      QStringLiteral("--description=Korvane update install"), QStringLiteral("--"),
                      jobProgram, folder, version});
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start();
    // If systemd-run has not returned within 30 s, it is killed and reaped before the failure is
    // reported.
    if (!run.waitForFinished(START_LIMIT_MS)) {
        run.kill();
        run.waitForFinished();
        return {false, QStringLiteral("systemd-run did not answer")};
    }
    // A crash or a non-zero exit is a failure, with at most 300 characters of its merged output as
    // the reason.
    if (run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        return {false, QStringLiteral("systemd-run failed: %1")
                           .arg(QString::fromUtf8(run.readAll()).trimmed().left(300))};
    return {true, QString()};
}

int UpdateJob::run(const QString& folder, const QString& version)
{
    // O_NOFOLLOW refuses a symbolic link at the lock path; the lock file is created with mode 0600
    // if it is missing.
    const int lock = ::open(QFile::encodeName(UpdateRecord::lockPath(folder)).constData(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // LOCK_NB makes a held lock fail at once, and the record is then left untouched.
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        qCWarning(lcHelper, "korvane-update-job: another install runs");
        return 1;
    }
    // A fresh record is written before apt-get starts, so readers see installing at 0 with no
    // earlier reason.
    UpdateRecord record;
    record.state = UpdateRecord::State::Installing;
    record.version = version;
    record.write(folder);

    QProcess apt;
    // The environment starts empty, so apt-get gets only these three variables: a fixed PATH, the
    // C locale for readable output, and no interactive frontend.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    apt.setProcessEnvironment(environment);
    apt.setProcessChannelMode(QProcess::MergedChannels);
    // Standard input is the null device, so any prompt reads end of file instead of waiting.
    apt.setStandardInputFile(QProcess::nullDevice());
    apt.setProgram(QString::fromLatin1(APT_GET));
    // Configuration files the user changed are kept; the status lines go to standard output.
    apt.setArguments({QStringLiteral("install"), QStringLiteral("--yes"), QStringLiteral("-q"),
                      QStringLiteral("--no-install-recommends"), QStringLiteral("-o"),
                      QStringLiteral("Dpkg::Options::=--force-confdef"), QStringLiteral("-o"),
                      QStringLiteral("Dpkg::Options::=--force-confold"), QStringLiteral("-o"),
                      QStringLiteral("APT::Status-Fd=1"), UpdateReceiver::packagePath(folder)});
    QByteArray output;
    apt.start();
    bool ended = apt.waitForStarted(START_LIMIT_MS);
    if (ended) {
        QElapsedTimer waited;
        waited.start();
        // Polls every 500 ms until apt-get exits or 30 minutes pass, feeding each new piece of
        // output to noteProgress.
        while (!apt.waitForFinished(500) && waited.elapsed() < INSTALL_LIMIT_MS) {
            const QByteArray more = apt.readAll();
            output += more;
            noteProgress(more, record, folder);
        }
        // Still running here means that the time limit ended the loop; terminate() asks apt-get to
        // stop, then waits up to 30 s.
        ended = apt.state() == QProcess::NotRunning;
        if (!ended) {
            apt.terminate();
            apt.waitForFinished(START_LIMIT_MS);
        }
        // The output that arrives after the last poll is kept for the reason only; noteProgress
        // never sees it.
        output += apt.readAll();
    }

    const QString installed = os::installedDebVersion(QStringLiteral("korvane"));
    // Success needs both a clean exit and the installed version of the package "korvane" equal to
    // `version`; a zero exit with another version installed is recorded as failed.
    if (ended && apt.exitStatus() == QProcess::NormalExit && apt.exitCode() == 0 &&
        installed == version) {
        record.state = UpdateRecord::State::Installed;
        record.percent = 100;
    } else {
        record.state = UpdateRecord::State::Failed;
        record.reason = !ended ? QStringLiteral("The install did not end in time")
                               : QStringLiteral("apt-get ended with %1: %2")
                                     .arg(apt.exitCode())
                                     .arg(lastLines(output));
    }
    // The package is removed in every outcome, before the final record is written.
    QFile::remove(UpdateReceiver::packagePath(folder));
    const bool written = record.write(folder);
    ::close(lock);
    // Exit code 0 only when the install succeeded and its record was written.
    return written && record.state == UpdateRecord::State::Installed ? 0 : 1;
}

} // namespace korvane::helper
