/*
 * Keeps the outcome of the last install as a small JSON file in the folder, and tells through a
 * file lock whether the install job still runs. write() replaces the file through QSaveFile.
 * read() accepts at most 64 KiB, maps the state name back to the enum and clamps the percentage.
 * When jobRuns() finds the lock free, read() turns an installing record into a failed one.
 * jobRuns() probes the job's exclusive flock with a non-blocking shared lock.
 */
#include "update_record.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvane::helper {

namespace {

const char* const RECORD_FILE = "outcome.json";
const char* const LOCK_FILE = "job.lock";
/// A record is a few lines; anything larger is not one.
constexpr qint64 RECORD_LIMIT = 64 * 1024;

// Its order matches the State enumerators: stateName() indexes it by the enum value, and read()
// maps names back by their index.
const char* const STATE_NAMES[] = {"none", "installing", "installed", "failed"};

} // namespace

QString UpdateRecord::lockPath(const QString& folder)
{
    return QDir(folder).filePath(QString::fromLatin1(LOCK_FILE));
}

bool UpdateRecord::jobRuns(const QString& folder)
{
    const int fd =
        ::open(QFile::encodeName(lockPath(folder)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // No lock file means that no job holds the lock.
    if (fd < 0)
        return false;
    // A shared lock is granted only when no exclusive holder exists, and close() releases it
    // again; only EWOULDBLOCK counts as a running job, and any other error reports false.
    const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

QString UpdateRecord::stateName() const
{
    return QString::fromLatin1(STATE_NAMES[int(state)]);
}

UpdateRecord UpdateRecord::read(const QString& folder)
{
    QFile file(QDir(folder).filePath(QString::fromLatin1(RECORD_FILE)));
    UpdateRecord record;
    // A missing or unreadable file gives State::None, empty texts and 0 percent.
    if (!file.open(QIODevice::ReadOnly))
        return record;
    // A larger file is cut at 64 KiB, and invalid JSON gives an empty object, so the state stays
    // None; an unknown state name also leaves None.
    const QJsonObject object = QJsonDocument::fromJson(file.read(RECORD_LIMIT)).object();
    const QString state = object.value(QStringLiteral("state")).toString();
    for (int i = 0; i < 4; ++i) {
        if (state == QLatin1String(STATE_NAMES[i]))
            record.state = State(i);
    }
    record.version = object.value(QStringLiteral("version")).toString();
    record.reason = object.value(QStringLiteral("reason")).toString();
    // Example: 250 reads as 100 and -3 as 0.
    record.percent = qBound(0, object.value(QStringLiteral("percent")).toInt(), 100);
    if (record.state == State::Installing && !jobRuns(folder)) {
        record.state = State::Failed;
        record.reason = QStringLiteral("The install was interrupted before it ended");
    }
    return record;
}

bool UpdateRecord::write(const QString& folder) const
{
    const QJsonObject object{{QStringLiteral("state"), stateName()},
                             {QStringLiteral("version"), version},
                             {QStringLiteral("reason"), reason},
                             {QStringLiteral("percent"), percent}};
    QSaveFile file(QDir(folder).filePath(QString::fromLatin1(RECORD_FILE)));
    // QSaveFile writes a temporary file and renames it on commit, so a failed write leaves the
    // previous record in place.
    return file.open(QIODevice::WriteOnly) &&
           file.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) > 0 && file.commit();
}

} // namespace korvane::helper
