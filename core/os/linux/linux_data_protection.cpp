/*
 * Seals short secrets with libsodium's secretbox under a per-user key file, token.key. The key
 * sits in a folder opened without following links. Both must belong to the effective user and be
 * closed to group and others. protect creates the folder and key when missing. unprotect never
 * creates anything and reports a missing or bad key as KeyUnusable rather than as damaged text. A
 * stored value is "v1:" followed by base64 of the nonce, then the authenticated ciphertext.
 */
#include "os/linux/linux_data_protection.h"

#include "os/linux/fd.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "log_categories.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace os {

namespace {

const char* const KEY_FILE_NAME = "token.key";
// Marks sealed values so that unprotect can tell them from text that was never protected.
const QString STORED_FORM_TAG = QStringLiteral("v1:");

/// The key bytes, wiped when they go out of scope.
class Key
{
public:
    // The key is wiped whether the caller succeeded or failed.
    ~Key() { sodium_memzero(bytes, sizeof bytes); }
    unsigned char bytes[crypto_secretbox_KEYBYTES];
};

/// Only a folder or file of our own user that no one else may read or write is trusted.
bool isPrivate(const struct stat& st)
{
    // Checks owner and permission bits only; the file type is checked by the callers.
    return st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

/// Opens the key folder without following a link; with create, makes it (0700) when missing.
int openKeyFolder(const QString& folder, bool create)
{
    const QByteArray path = QFile::encodeName(folder);
    if (create) {
        // Only the last folder gets mode 0700; its parents come from mkpath. An existing folder is
        // accepted here and its privacy checked after opening.
        QDir().mkpath(QFileInfo(folder).absolutePath());
        if (::mkdir(path.constData(), S_IRWXU) != 0 && errno != EEXIST) {
            qCWarning(lcPlatform) << "key folder could not be made:" << folder
                                  << std::strerror(errno);
            return -1;
        }
    }
    // O_NOFOLLOW refuses a link as the last component; O_DIRECTORY refuses anything that is not a
    // folder.
    Fd fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // A missing folder is not logged when only reading, since no key has been made yet.
        if (create || errno != ENOENT)
            qCWarning(lcPlatform) << "key folder could not be opened:" << folder
                                  << std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !isPrivate(st)) {
        qCWarning(lcPlatform) << "key folder is not private to this user, not used:" << folder;
        return -1;
    }
    // Ownership of the descriptor passes to the caller.
    return fd.release();
}

enum class KeyRead
{
    Ok,
    Missing,
    Bad
};

KeyRead readKeyAt(int folderFd, Key& key)
{
    // Opened relative to the folder descriptor, so the folder checked is the one read from even if
    // its path is swapped.
    Fd fd(::openat(folderFd, KEY_FILE_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT ? KeyRead::Missing : KeyRead::Bad;
    struct stat st;
    // The file must be exactly the key size, so a truncated or padded key is refused.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !isPrivate(st) ||
        st.st_size != static_cast<off_t>(sizeof key.bytes))
        return KeyRead::Bad;
    size_t got = 0;
    while (got < sizeof key.bytes) {
        const ssize_t n = ::read(fd.get(), key.bytes + got, sizeof key.bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        // Early end of file (n == 0) or an error other than EINTR means a short key.
        if (n <= 0)
            return KeyRead::Bad;
        got += static_cast<size_t>(n);
    }
    return KeyRead::Ok;
}

bool writeAll(int fd, const unsigned char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    // Synced before the link, so the name never points at a key that is not yet on disk.
    return ::fsync(fd) == 0;
}

/// Writes a new key under a private temporary name and links it into place, so that a reader
/// never sees a half-written key and a key made at the same time elsewhere is never replaced.
void createKeyAt(int folderFd)
{
    Key key;
    randombytes_buf(key.bytes, sizeof key.bytes);
    unsigned char suffix[8];
    // Eight random bytes become 16 hex digits, for example "token.key.new-" plus 16 hex
    // characters.
    randombytes_buf(suffix, sizeof suffix);
    const QByteArray temporary =
        QByteArray(KEY_FILE_NAME) + ".new-" +
        QByteArray(reinterpret_cast<const char*>(suffix), sizeof suffix).toHex();
    {
        // O_EXCL fails if the name exists; the file starts with owner-only read and write.
        Fd fd(::openat(folderFd, temporary.constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (!fd.valid() || !writeAll(fd.get(), key.bytes, sizeof key.bytes)) {
            qCWarning(lcPlatform) << "key file could not be written:" << std::strerror(errno);
            // The temporary file is removed only when this call created it.
            if (fd.valid())
                ::unlinkat(folderFd, temporary.constData(), 0);
            return;
        }
    }
    // linkat never replaces an existing name. If another process put a key in place first, EEXIST
    // is ignored and the read that follows returns that key.
    if (::linkat(folderFd, temporary.constData(), folderFd, KEY_FILE_NAME, 0) != 0 &&
        errno != EEXIST)
        qCWarning(lcPlatform) << "key file could not be put in place:" << std::strerror(errno);
    ::unlinkat(folderFd, temporary.constData(), 0);
}

/// Reads the key; with create, a missing key is made first.
bool loadKey(const QString& folder, bool create, Key& key)
{
    Fd folderFd(openKeyFolder(folder, create));
    if (!folderFd.valid())
        return false;
    KeyRead read = readKeyAt(folderFd.get(), key);
    if (read == KeyRead::Missing && create) {
        createKeyAt(folderFd.get());
        // When creation failed the second read is still Missing, so false is returned without the
        // damage warning.
        read = readKeyAt(folderFd.get(), key);
    }
    if (read == KeyRead::Bad)
        qCWarning(lcPlatform) << "key file is unreadable, damaged or not private, not used:"
                              << folder;
    return read == KeyRead::Ok;
}

} // namespace

LinuxDataProtection::LinuxDataProtection(const QString& keyFolder)
    : m_keyFolder(keyFolder), m_ready(sodium_init() >= 0)
{
    if (!m_ready)
        qCWarning(lcPlatform) << "libsodium could not be initialised; secrets are not stored";
}

QString LinuxDataProtection::defaultKeyFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/KORVANE/keys");
}

QString LinuxDataProtection::protect(const QString& text)
{
    Key key;
    // Empty text and any failure both give an empty result, so callers cannot tell them apart.
    if (!m_ready || text.isEmpty() || !loadKey(m_keyFolder, true, key))
        return QString();
    const QByteArray plain = text.toUtf8();
    // Layout is nonce (24 bytes), then tag (16), then ciphertext; "abc" gives 43 bytes, 60 base64
    // characters, 63 with the tag.
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(),
                      Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    // Writes the authentication tag and ciphertext straight after the nonce in the same buffer.
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce, key.bytes);
    return STORED_FORM_TAG + QString::fromLatin1(sealed.toBase64());
}

IDataProtection::OpenResult LinuxDataProtection::unprotect(const QString& stored)
{
    OpenResult result;
    if (!stored.startsWith(STORED_FORM_TAG)) {
        result.status = OpenStatus::NotProtected;
        return result;
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        stored.mid(STORED_FORM_TAG.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    const int overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Invalid base64 or fewer bytes than nonce plus tag returns the result's initial status.
    if (!decoded || decoded.decoded.size() < overhead)
        return result;
    Key key;
    // Passing false means a missing key is never created while opening.
    if (!m_ready || !loadKey(m_keyFolder, false, key)) {
        // Not the text's fault: it may open once the key is in order again.
        result.status = OpenStatus::KeyUnusable;
        return result;
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(decoded.decoded.constData());
    QByteArray plain(decoded.decoded.size() - overhead, Qt::Uninitialized);
    // Fails on a wrong key or any altered byte, leaving the initial status.
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
            static_cast<unsigned long long>(decoded.decoded.size() - crypto_secretbox_NONCEBYTES),
            nonce, key.bytes) != 0)
        return result;
    result.status = OpenStatus::Opened;
    result.text = QString::fromUtf8(plain);
    // Wipes the UTF-8 buffer once the text has been converted.
    sodium_memzero(plain.data(), static_cast<size_t>(plain.size()));
    return result;
}

std::unique_ptr<IDataProtection> makeDataProtection()
{
    return std::make_unique<LinuxDataProtection>();
}

} // namespace os
} // namespace korvane
