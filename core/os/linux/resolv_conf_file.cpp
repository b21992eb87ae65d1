#include "resolv_conf_file.h"

#include "log_categories.h"
#include "systemd_unit.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace os {

namespace {

/// The C library reads at most this many name servers.
constexpr int MAX_NAME_SERVERS = 3;
/// How long the writer unit may take, and how often the file is read meanwhile.
constexpr int WRITER_WAIT_MS = 5000;
constexpr unsigned long WRITER_POLL_MS = 20;

QString failure(const char* what, const QString& path)
{
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno)));
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

/// Makes a rename or an unlink in `directory` durable.
void syncDirectory(const QString& directory)
{
    const int fd =
        ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

/// A fresh private file beside `path`, holding `bytes`, flushed to disk; empty on failure.
QByteArray writeSibling(const QString& path, const QByteArray& bytes, mode_t mode, QString& error)
{
    const QFileInfo info(path);
    QByteArray name = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") +
                                        info.fileName() + QStringLiteral(".korvane-XXXXXX"));
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = failure("cannot create a file beside", path);
        return {};
    }
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (!written)
        error = failure("cannot write a file beside", path);
    ::close(fd);
    if (!written) {
        ::unlink(name.constData());
        return {};
    }
    return name;
}

bool writeInPlace(const QString& path, const QByteArray& bytes, QString& error)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = failure("cannot open", path);
        return false;
    }
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (!written)
        error = failure("cannot write", path);
    ::close(fd);
    return written;
}

/// Whether `path` is on a read-only mount.
bool onReadOnlyMount(const QString& path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK) != 0 && errno == EROFS;
}

/// Whether the folder of `path` is on a read-only mount (a service's sandbox that makes only the
/// file itself writable).
bool inReadOnlyFolder(const QString& path)
{
    return onReadOnlyMount(QFileInfo(path).absolutePath());
}

/// Whether `path` is a mount of its own (a file bound over it: a container's, a namespace's). The
/// folder below belongs to whoever mounted it, often another namespace that must not see a
/// sibling of ours appear and go.
bool isMountPoint(const QString& path)
{
    struct statx st;
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW,
                STATX_BASIC_STATS, &st) != 0)
        return false;
    return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

/// Puts `bytes` in place of `path` atomically. A file that is a mount point cannot be
/// renamed over (EBUSY; a kernel that does not tell mount points apart answers so), and one in
/// a read-only folder has no sibling to be renamed from: both are written in place.
bool replaceFile(const QString& path, const QByteArray& bytes, QString& error)
{
    if (inReadOnlyFolder(path) || isMountPoint(path))
        return writeInPlace(path, bytes, error);
    const QByteArray sibling = writeSibling(path, bytes, 0644, error);
    if (sibling.isEmpty())
        return false;
    if (::rename(sibling.constData(), QFile::encodeName(path).constData()) == 0) {
        syncDirectory(QFileInfo(path).absolutePath());
        return true;
    }
    const int renameError = errno;
    ::unlink(sibling.constData());
    if (renameError != EBUSY) {
        errno = renameError;
        error = failure("cannot replace", path);
        return false;
    }
    return writeInPlace(path, bytes, error);
}

/// A symbolic link to `target` in place of `path`, made beside it and renamed over it.
bool replaceWithLink(const QString& path, const QByteArray& target, QString& error)
{
    const QFileInfo info(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray sibling =
            QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                              QStringLiteral(".korvane-link-%1-%2").arg(::getpid()).arg(attempt));
        if (::symlink(target.constData(), sibling.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            error = failure("cannot make a link beside", path);
            return false;
        }
        if (::rename(sibling.constData(), QFile::encodeName(path).constData()) != 0) {
            error = failure("cannot replace", path);
            ::unlink(sibling.constData());
            return false;
        }
        syncDirectory(info.absolutePath());
        return true;
    }
    error = QStringLiteral("no free name beside %1").arg(path);
    return false;
}

/// Whether anything is at `path`, a dangling link included.
bool exists(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QByteArray readLink(const QString& path)
{
    QByteArray target(4096, '\0');
    const ssize_t n =
        ::readlink(QFile::encodeName(path).constData(), target.data(), size_t(target.size()));
    if (n <= 0 || n >= target.size())
        return {};
    target.truncate(int(n));
    return target;
}

bool readFile(const QString& path, QByteArray& bytes, QString& error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    bytes = file.readAll();
    return true;
}

/// The file without the lines a tunnel daemon added for its own tunnel: charon's resolver
/// handler, where the system lets it, adds the servers of the tunnel we are bringing up, marked
/// as its own, and removes them from whatever file is in place when its tunnel goes.
QByteArray withoutTunnelLines(const QByteArray& text)
{
    QByteArray kept;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.trimmed().endsWith("# by strongSwan"))
            kept += line + '\n';
    }
    kept.chop(1);
    return kept;
}

} // namespace

ResolvConfPaths ResolvConfPaths::fromEnvironment()
{
    ResolvConfPaths paths;
    const QString file = qEnvironmentVariable("KORVANE_RESOLV_CONF");
    const QString stateFolder = qEnvironmentVariable("KORVANE_STATE_DIR");
    paths.writerUnit = qEnvironmentVariable("KORVANE_RESOLV_CONF_UNIT");
    if (!file.isEmpty())
        paths.file = file;
    if (!stateFolder.isEmpty())
        paths.saved = stateFolder + QStringLiteral("/resolv.conf.saved");
    return paths;
}

ResolvConfFile::ResolvConfFile(ResolvConfPaths paths) : m_paths(std::move(paths)) {}

namespace {

const char OUR_FIRST_LINE[] =
    "# Written by KORVANE while its VPN tunnel is up: only the tunnel's name servers.\n";

} // namespace

QByteArray ResolvConfFile::render(const QList<QHostAddress>& servers)
{
    QByteArray text = OUR_FIRST_LINE;
    text += "# The previous file comes back when the tunnel goes down.\n";
    for (int i = 0; i < servers.size() && i < MAX_NAME_SERVERS; ++i)
        text += "nameserver " + servers.at(i).toString().toLatin1() + '\n';
    return text;
}

QString ResolvConfFile::absentMarker() const
{
    return m_paths.saved + QStringLiteral(".absent");
}

bool ResolvConfFile::hasSaved() const
{
    return exists(m_paths.saved) || exists(absentMarker());
}

bool ResolvConfFile::saveOriginal(QString& error)
{
    // An original already aside is the true one: ours may be in place now.
    return hasSaved() || keepCurrentAside(error);
}

bool ResolvConfFile::keepCurrentAside(QString& error)
{
    const QString folder = QFileInfo(m_paths.saved).absolutePath();
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner)) {
        error = QStringLiteral("cannot make the folder %1").arg(folder);
        return false;
    }
    struct stat st;
    if (::lstat(QFile::encodeName(m_paths.file).constData(), &st) != 0) {
        if (errno != ENOENT) {
            error = failure("cannot look at", m_paths.file);
            return false;
        }
        if (!markAbsent(error))
            return false;
        syncDirectory(folder);
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        const QByteArray target = readLink(m_paths.file);
        if (target.isEmpty()) {
            error = failure("cannot read the link", m_paths.file);
            return false;
        }
        if (!replaceWithLink(m_paths.saved, target, error))
            return false;
        ::unlink(QFile::encodeName(absentMarker()).constData());
        return true;
    }
    QByteArray original;
    if (!readFile(m_paths.file, original, error))
        return false;
    const QByteArray sibling =
        writeSibling(m_paths.saved, withoutTunnelLines(original), 0644, error);
    if (sibling.isEmpty())
        return false;
    if (::rename(sibling.constData(), QFile::encodeName(m_paths.saved).constData()) != 0) {
        error = failure("cannot keep the original as", m_paths.saved);
        ::unlink(sibling.constData());
        return false;
    }
    ::unlink(QFile::encodeName(absentMarker()).constData());
    syncDirectory(folder);
    return true;
}

bool ResolvConfFile::markAbsent(QString& error)
{
    const QByteArray marker = QFile::encodeName(absentMarker());
    // A copy kept before becomes the marker in one step: at no moment do both tell, or
    // neither.
    if (exists(m_paths.saved)) {
        if (::rename(QFile::encodeName(m_paths.saved).constData(), marker.constData()) == 0)
            return true;
        error = failure("cannot mark the original absent in", absentMarker());
        return false;
    }
    const int fd = ::open(marker.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::fsync(fd) != 0) {
        error = failure("cannot write", absentMarker());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

bool ResolvConfFile::holdsOurs() const
{
    struct stat st;
    if (::lstat(QFile::encodeName(m_paths.file).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    QByteArray text;
    QString error;
    return readFile(m_paths.file, text, error) && withoutTunnelLines(text) == render(m_inForce);
}

bool ResolvConfFile::writeFile(const QByteArray& bytes, QString& error)
{
    if (m_paths.writerUnit.isEmpty() || !onReadOnlyMount(m_paths.file))
        return replaceFile(m_paths.file, bytes, error);
    return writeThroughUnit(bytes, error);
}

bool ResolvConfFile::writeThroughUnit(const QByteArray& bytes, QString& error)
{
    // A service's sandbox binds the file that was there at its start; a program that renamed a
    // new one over it left this process only the new one, read-only. The unit's sandbox is made
    // at each of its starts, so it binds the new one writable.
    const SystemdUnit unit(m_paths.writerUnit);
    if (!replaceFile(m_paths.handoff, bytes, error) || !unit.start(error))
        return false;
    const QDeadlineTimer deadline(WRITER_WAIT_MS);
    QByteArray now;
    while (!deadline.hasExpired()) {
        if (readFile(m_paths.file, now, error) && now == bytes)
            return true;
        if (unit.activeState() == QLatin1String("failed"))
            break;
        QThread::msleep(WRITER_POLL_MS);
    }
    error = QStringLiteral("%1 did not write %2").arg(m_paths.writerUnit, m_paths.file);
    return false;
}

bool ResolvConfFile::keepTunnelResolvers(bool& rewritten, QString& error)
{
    rewritten = false;
    if (m_inForce.isEmpty() || holdsOurs())
        return true;
    rewritten = true;
    // A rewrite kept already (ours could not go back over it) is not copied again.
    if (!holdsSaved() && !keepCurrentAside(error))
        return false;
    return writeFile(render(m_inForce), error);
}

bool ResolvConfFile::useTunnelResolvers(const QString& device, const QList<QHostAddress>& servers,
                                        QString& error)
{
    // A file cannot tie a server to a device: the tunnel's routes carry the lookups.
    Q_UNUSED(device)
    if (servers.isEmpty()) {
        error = QStringLiteral("no name servers to use");
        return false;
    }
    if (!saveOriginal(error) || !writeFile(render(servers), error))
        return false;
    m_inForce = servers;
    return true;
}

bool ResolvConfFile::restore(bool& changed, QString& error)
{
    changed = false;
    m_inForce.clear();
    if (!hasSaved())
        return true;
    // A file that already is the original (a rewrite ours could not replace) needs no write,
    // and then nothing of ours was in force.
    const bool alreadyBack = holdsSaved();
    // A file someone wrote while no run of ours looked (a DHCP renewal after a crash, another
    // system's file) is newer than the copy kept: it stays, and only the record goes.
    const bool othersSince = !alreadyBack && holdsOthers();
    if (othersSince)
        qCWarning(lcPlatform) << "The resolver file was rewritten by someone else; it is kept";
    if (!alreadyBack && !othersSince && !putSavedBack(error))
        return false;
    // Only once the original is back does its record go; a marker beside a copy is older.
    ::unlink(QFile::encodeName(absentMarker()).constData());
    ::unlink(QFile::encodeName(m_paths.saved).constData());
    syncDirectory(QFileInfo(m_paths.saved).absolutePath());
    changed = !alreadyBack && !othersSince;
    return true;
}

bool ResolvConfFile::holdsOthers() const
{
    struct stat st;
    if (::lstat(QFile::encodeName(m_paths.file).constData(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return true;
    QByteArray text;
    QString error;
    return readFile(m_paths.file, text, error) && !text.startsWith(OUR_FIRST_LINE);
}

bool ResolvConfFile::putSavedBack(QString& error)
{
    struct stat st;
    if (::lstat(QFile::encodeName(m_paths.saved).constData(), &st) != 0) {
        if (::unlink(QFile::encodeName(m_paths.file).constData()) == 0 || errno == ENOENT)
            return true;
        error = failure("cannot remove", m_paths.file);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        const QByteArray target = readLink(m_paths.saved);
        if (target.isEmpty()) {
            error = failure("cannot read the link", m_paths.saved);
            return false;
        }
        return replaceWithLink(m_paths.file, target, error);
    }
    QByteArray original;
    return readFile(m_paths.saved, original, error) && writeFile(original, error);
}

bool ResolvConfFile::holdsSaved() const
{
    struct stat saved;
    struct stat file;
    const bool fileThere = ::lstat(QFile::encodeName(m_paths.file).constData(), &file) == 0;
    if (::lstat(QFile::encodeName(m_paths.saved).constData(), &saved) != 0)
        return !fileThere && exists(absentMarker());
    if (!fileThere)
        return false;
    if (S_ISLNK(saved.st_mode)) {
        const QByteArray target = readLink(m_paths.saved);
        return S_ISLNK(file.st_mode) && !target.isEmpty() && readLink(m_paths.file) == target;
    }
    QByteArray kept;
    QByteArray now;
    QString error;
    return S_ISREG(file.st_mode) && readFile(m_paths.saved, kept, error) &&
           readFile(m_paths.file, now, error) && kept == now;
}

} // namespace os
} // namespace korvane
