#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {

/// True when the bytes are one whole PNG picture: the signature, a header chunk first with a
/// size of at most maxSide pixels each way, every chunk's checksum right, and the end chunk
/// last. A cut, altered or padded file fails; the picture data itself is not decoded.
bool isWholePng(const QByteArray& data, quint32 maxSide);

/// Flag pictures kept on disk between runs, so a start does not fetch them all again. Each
/// picture address has one file, named by a digest of the address, so nothing from the service
/// or the disk becomes part of a path. A file counts only while it is a regular file, a whole
/// PNG within the limits and younger than MAX_AGE_DAYS; anything else reads as missing, and the
/// next fetched picture replaces it. Reads and writes may come from several threads at once.
class FlagStore
{
public:
    /// Largest file read or written; flags are far smaller.
    static constexpr qint64 MAX_FILE_BYTES = 1024 * 1024;
    /// Largest picture side accepted, in pixels.
    static constexpr quint32 MAX_SIDE = 2048;
    /// A stored picture is fetched again after this many days, so a changed flag arrives.
    static constexpr int MAX_AGE_DAYS = 30;

    /// The flags folder in the user's cache folder; empty when the system names none.
    static QString userFolder();

    explicit FlagStore(const QString& folder);

    QString folder() const { return folder_; }
    /// The file that holds the picture of the address.
    QString fileFor(const QString& address) const;
    /// The stored picture of the address; empty when there is none fit to show.
    QByteArray read(const QString& address) const;
    /// Stores a whole picture for the address, replacing the file at once or not at all; false
    /// when the picture is unfit or the file could not be written.
    bool write(const QString& address, const QByteArray& picture) const;

private:
    QString folder_;
};

} // namespace korvane
