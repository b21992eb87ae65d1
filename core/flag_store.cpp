#include "flag_store.h"

#include "log_categories.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtEndian>
#include <array>

namespace korvane {

namespace {

const QByteArray PNG_SIGNATURE = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
/// Length, type and checksum around each chunk's data.
constexpr int CHUNK_FRAME = 12;
constexpr quint32 HEADER_LENGTH = 13;
/// A file dated this far ahead was not written by us on this clock; it is fetched again.
constexpr qint64 FUTURE_SLACK_SECONDS = 24 * 3600;

quint32 bigEndian(const char* at)
{
    return qFromBigEndian<quint32>(at);
}

/// The CRC-32 of PNG chunks (and of zlib), reflected polynomial 0xEDB88320.
quint32 crc32(const char* data, int size)
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> entries{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (int i = 0; i < size; ++i)
        crc = table[(crc ^ quint8(data[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

/// The header chunk's width and height (its data's first eight bytes) are within 1..maxSide.
bool headerFits(const char* data, quint32 maxSide)
{
    const quint32 width = bigEndian(data);
    const quint32 height = bigEndian(data + 4);
    return width > 0 && height > 0 && width <= maxSide && height <= maxSide;
}

bool isFresh(const QFileInfo& file)
{
    const qint64 age = file.lastModified().secsTo(QDateTime::currentDateTime());
    return age > -FUTURE_SLACK_SECONDS && age < qint64(FlagStore::MAX_AGE_DAYS) * 24 * 3600;
}

} // namespace

bool isWholePng(const QByteArray& data, quint32 maxSide)
{
    if (!data.startsWith(PNG_SIGNATURE))
        return false;
    int at = PNG_SIGNATURE.size();
    bool first = true;
    while (data.size() - at >= CHUNK_FRAME) {
        const quint32 length = bigEndian(data.constData() + at);
        if (length > quint32(data.size() - at - CHUNK_FRAME))
            return false;
        const char* type = data.constData() + at + 4;
        const int checksumAt = at + 8 + int(length);
        if (crc32(type, int(length) + 4) != bigEndian(data.constData() + checksumAt))
            return false;
        const QByteArray kind(type, 4);
        if (first && (kind != "IHDR" || length != HEADER_LENGTH || !headerFits(type + 4, maxSide)))
            return false;
        first = false;
        at = checksumAt + 4;
        if (kind == "IEND")
            return at == data.size();
    }
    return false;
}

QString FlagStore::userFolder()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/flags");
}

FlagStore::FlagStore(const QString& folder) : folder_(folder) {}

QString FlagStore::fileFor(const QString& address) const
{
    const QByteArray digest =
        QCryptographicHash::hash(address.toUtf8(), QCryptographicHash::Sha256).toHex();
    return folder_ + QLatin1Char('/') + QString::fromLatin1(digest) + QStringLiteral(".png");
}

QByteArray FlagStore::read(const QString& address) const
{
    // Only a regular file of our size is opened: a link could show another picture, and a
    // pipe or device could block the read or never end.
    const QFileInfo info(fileFor(address));
    if (!info.exists() || info.isSymLink() || !info.isFile() || info.size() > MAX_FILE_BYTES ||
        !isFresh(info))
        return QByteArray();
    QFile file(info.filePath());
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray picture = file.read(MAX_FILE_BYTES + 1);
    if (!isWholePng(picture, MAX_SIDE)) {
        qCWarning(lcApi) << "The stored flag picture" << info.filePath()
                         << "is damaged; it is fetched again";
        return QByteArray();
    }
    return picture;
}

bool FlagStore::write(const QString& address, const QByteArray& picture) const
{
    if (picture.size() > MAX_FILE_BYTES || !isWholePng(picture, MAX_SIDE))
        return false;
    const QString path = fileFor(address);
    // The file is written in place of whatever holds its name: a link is not followed to its
    // target, a pipe or device is dropped. A folder stays, and the write fails.
    const QFileInfo existing(path);
    if (existing.isSymLink() || (existing.exists() && !existing.isFile() && !existing.isDir()))
        QFile::remove(path);
    QSaveFile file(path);
    if (!QDir().mkpath(folder_) || !file.open(QIODevice::WriteOnly) ||
        file.write(picture) != picture.size() || !file.commit()) {
        qCWarning(lcApi) << "A flag picture could not be stored as" << path << ":"
                         << file.errorString();
        return false;
    }
    return true;
}

} // namespace korvane
