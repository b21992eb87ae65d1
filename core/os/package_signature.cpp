/*
 * Checks a detached Ed25519 signature over an open file's whole content against the publisher key,
 * using libsodium. FileMapping maps the file read-only and unmaps it when it goes, so the check
 * runs over mapped bytes rather than reads through the descriptor. UpdateKey parses the key from
 * base64 text, and pinned prefers the environment variable over the compiled-in text.
 */
#include "os/package_signature.h"

#include <cstring>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace korvane {
namespace os {

namespace {

/// A read-only mapping of a whole file, unmapped when it goes.
class FileMapping
{
public:
    explicit FileMapping(int fd)
    {
        struct stat status = {};
        // Only a regular file is mapped. A failed fstat or any other file type leaves an error and
        // no data.
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_size = size_t(status.st_size);
        // An empty file is not mapped: data stays null with no error, and the caller supplies a
        // pointer of its own.
        if (m_size == 0)
            return;
        void* address = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (address == MAP_FAILED) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            m_size = 0;
            return;
        }
        m_data = static_cast<const unsigned char*>(address);
    }
    ~FileMapping()
    {
        if (m_data)
            munmap(const_cast<unsigned char*>(m_data), m_size);
    }
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    const unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    const QString& error() const { return m_error; }

private:
    const unsigned char* m_data = nullptr;
    size_t m_size = 0;
    QString m_error;
};

} // namespace

UpdateKey UpdateKey::fromText(const QByteArray& text)
{
    // Malformed base64 gives an empty array, so bad text and a wrong length both end in a default
    // key with an empty publicKey.
    const QByteArray raw =
        QByteArray::fromBase64(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (raw.size() != int(crypto_sign_PUBLICKEYBYTES))
        return {};
    return {raw};
}

UpdateKey UpdateKey::pinned()
{
    const QByteArray fromEnvironment = qgetenv("KORVANE_UPDATE_KEY");
    // A variable that is set but empty counts as unset, and the compiled-in text is used.
    return fromText(fromEnvironment.isEmpty() ? QByteArray(KORVANE_DEFAULT_UPDATE_KEY)
                                              : fromEnvironment);
}

bool UpdateKey::isValid() const
{
    return publicKey.size() == int(crypto_sign_PUBLICKEYBYTES);
}

SignatureCheck verifyDetachedSignature(int fd, const QByteArray& signature, const UpdateKey& key)
{
    // The cheap checks come first, before the library is started and the file is mapped.
    if (!key.isValid())
        return {false, QStringLiteral("No publisher key is set")};
    if (signature.size() != DETACHED_SIGNATURE_BYTES)
        return {false, QStringLiteral("The signature is missing or damaged (%1 bytes, not %2)")
                           .arg(signature.size())
                           .arg(DETACHED_SIGNATURE_BYTES)};
    if (sodium_init() < 0)
        return {false, QStringLiteral("The signature library could not be started")};
    const FileMapping file(fd);
    if (!file.error().isEmpty())
        return {false, QStringLiteral("The file cannot be read: %1").arg(file.error())};
    static const unsigned char empty = 0;
    // libsodium gets a non-null pointer even for an empty file, paired with length 0.
    const unsigned char* bytes = file.data() ? file.data() : &empty;
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char*>(signature.constData()), bytes, file.size(),
            reinterpret_cast<const unsigned char*>(key.publicKey.constData())) != 0)
        return {false, QStringLiteral("The signature does not match the publisher's key")};
    return {true, QString()};
}

} // namespace os
} // namespace korvane
