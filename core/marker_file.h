#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {

/// What taking a marker file found.
struct MarkerFile
{
    /// A regular file was there, was read and is gone.
    bool taken = false;
    /// Its first bytes (at most MAX_BYTES).
    QByteArray content;
    /// Whether the file held more than MAX_BYTES.
    bool truncated = false;

    static constexpr int MAX_BYTES = 64;
};

/// Reads and deletes the marker file at `path` when it is a regular file of its own: a link is not
/// followed, and a FIFO, device or folder is neither read nor deleted, so no marker can block or
/// flood the start. Anything else leaves `taken` false and the path as it was.
MarkerFile takeMarkerFile(const QString& path);

} // namespace korvane
