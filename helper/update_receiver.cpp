/*
 * Copies an update package that is handed over as an open descriptor into the helper's folder,
 * then checks the copy. receive() refuses anything that is not a regular file within the size rule
 * and gives the folder mode 0700. It then creates the copy afresh, fills it through copyBounded,
 * flushes it to disk, and only after that passes the copy's descriptor and path to
 * UpdatePackage::check. A copy that fails or is refused is unlinked, so the package path holds a
 * file only after a check that passed.
 */
#include "update_receiver.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvane::helper {

namespace {

constexpr size_t CHUNK_BYTES = 256 * 1024;

QString systemError()
{
    // Reads errno as it is now, so it must be called right after the failing call.
    return QString::fromLocal8Bit(std::strerror(errno));
}

/// Copies at most `limit` bytes of `from` (from its start) into `to`; false with `reason` on a
/// read or write failure or when there is more than `limit`.
bool copyBounded(int from, int to, qint64 limit, QString& reason)
{
    std::vector<char> buffer(CHUNK_BYTES);
    qint64 offset = 0;
    for (;;) {
        // pread reads at an explicit offset, so the copy starts at byte 0 whatever the caller's
        // file position, and that position is left unmoved.
        const ssize_t got = ::pread(from, buffer.data(), buffer.size(), off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            reason = QStringLiteral("The package cannot be read: %1").arg(systemError());
            return false;
        }
        if (got == 0)
            return true;
        offset += got;
        // Checked after every read: with a 300 KiB limit, the second 256 KiB read brings the
        // offset to 512 KiB and fails before any of those bytes are written.
        if (offset > limit) {
            reason = QStringLiteral("The package is larger than %1 bytes").arg(limit);
            return false;
        }
        // write() may take only part of the chunk, so it is repeated until the whole chunk is
        // written.
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(to, buffer.data() + written, size_t(got - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                reason = QStringLiteral("The package cannot be copied: %1").arg(systemError());
                return false;
            }
            written += n;
        }
    }
}

} // namespace

const char* const UpdateReceiver::PACKAGE_FILE = "korvane-update.deb";

QString UpdateReceiver::packagePath(const QString& folder)
{
    return QDir(folder).filePath(QString::fromLatin1(PACKAGE_FILE));
}

ReceivedUpdate UpdateReceiver::receive(int callerFd, const QByteArray& signature,
                                       const UpdateRules& rules, const QString& folder)
{
    struct stat status = {};
    // Only a regular file: a pipe or a socket could keep the copy waiting for ever.
    if (::fstat(callerFd, &status) != 0 || !S_ISREG(status.st_mode))
        return {false, QStringLiteral("The package is not a regular file"), {}};
    // The copy stays bounded below as well: the file may grow while it is read.
    if (status.st_size > rules.maxBytes)
        return {
            false, QStringLiteral("The package is larger than %1 bytes").arg(rules.maxBytes), {}};
    // mkpath creates any missing parents, and chmod sets 0700 even on a folder that already
    // existed.
    if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        return {false, QStringLiteral("The helper's update folder cannot be made"), {}};

    const QString path = packagePath(folder);
    const QByteArray encoded = QFile::encodeName(path);
    ::unlink(encoded.constData());
    const int copy =
        ::open(encoded.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy < 0)
        return {false, QStringLiteral("The package cannot be copied: %1").arg(systemError()), {}};
    QString reason;
    ReceivedUpdate received;
    // The reason is still empty only when fsync failed, hence the generic message.
    if (!copyBounded(callerFd, copy, rules.maxBytes, reason) || ::fsync(copy) != 0) {
        received = {
            false, reason.isEmpty() ? QStringLiteral("The copy cannot be saved") : reason, {}};
    } else {
        // The check reads the same open descriptor that was written, alongside its path.
        const UpdatePackage::Check check = UpdatePackage::check(copy, path, signature, rules);
        received = {check.valid, check.reason, check.version};
    }
    ::close(copy);
    if (!received.ok)
        ::unlink(encoded.constData());
    return received;
}

} // namespace korvane::helper
