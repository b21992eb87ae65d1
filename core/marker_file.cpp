/*
 * Takes a one-shot marker file. It opens the path without following links or blocking, accepts
 * only a regular file, and reads one byte beyond the limit to detect truncation. It then unlinks
 * the name only when that name still refers to the device and inode that were read. A missing file
 * returns silently, and other refusals log a warning with taken false; once the bytes are read,
 * taken stays true whether or not the deletion succeeds.
 */
#include "marker_file.h"

#include <QDebug>
#include <QFile>

#include "log_categories.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

// Reads until `limit` bytes, end of file or an error, retrying on EINTR; after an error, the bytes
// already read are kept.
QByteArray readAtMost(int fd, int limit)
{
    QByteArray bytes(limit, Qt::Uninitialized);
    int got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<size_t>(limit - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    bytes.truncate(got);
    return bytes;
}

} // namespace

MarkerFile takeMarkerFile(const QString& path)
{
    MarkerFile marker;
    const QByteArray name = QFile::encodeName(path);
    // Without blocking: opening a FIFO for reading would otherwise wait for a writer for ever.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            qCWarning(lcSettings) << "marker file" << path
                                  << "is not used:" << std::strerror(errno);
        return marker;
    }
    struct stat opened;
    // fstat on the descriptor checks the very file that is being read, whatever the name points to
    // by then.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        qCWarning(lcSettings) << "marker file" << path << "is not a regular file and is left alone";
        return marker;
    }
    // One byte more than kept tells whether there was more.
    QByteArray bytes = readAtMost(fd, MarkerFile::MAX_BYTES + 1);
    ::close(fd);
    // For example, a 70-byte file reads 65 bytes, so truncated is true and content keeps the first
    // 64.
    marker.truncated = bytes.size() > MarkerFile::MAX_BYTES;
    bytes.truncate(MarkerFile::MAX_BYTES);
    marker.content = bytes;
    marker.taken = true;

    // Deleted only when the name still is the file that was read.
    struct stat named;
    // lstat does not follow links, so a name replaced by a link or another file shows a different
    // device or inode and is kept.
    if (::lstat(name.constData(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        qCWarning(lcSettings) << "marker file" << path
                              << "was replaced while it was read and is left";
        return marker;
    }
    if (::unlink(name.constData()) != 0)
        qCWarning(lcSettings) << "marker file" << path
                              << "could not be deleted:" << std::strerror(errno);
    return marker;
}

} // namespace korvane
