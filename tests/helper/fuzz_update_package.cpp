// libFuzzer target: the helper's InstallUpdate on what a caller hands it. The input is the
// signature (its first 64 bytes) and the package (the rest), handed over as an open file as the
// bus hands it. When the input's first byte is odd the package is signed with the fuzzer's own
// publisher key, so the parsing behind the signature (dpkg-deb on the copy) is reached too.
// Whatever is refused must leave no copy; whatever passes must be a later korvane package.

#include "update_receiver.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Publisher
{
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    Publisher()
    {
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(publicKey, secretKey);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const Publisher publisher;
    static QTemporaryDir folder;
    if (size < 1)
        return 0;
    const bool signByPublisher = (data[0] & 1) != 0;
    const size_t signatureBytes = size < 65 ? size - 1 : 64;
    QByteArray signature(reinterpret_cast<const char*>(data + 1), int(signatureBytes));
    const uint8_t* package = data + 1 + signatureBytes;
    const size_t packageBytes = size - 1 - signatureBytes;
    if (signByPublisher) {
        signature.resize(crypto_sign_BYTES);
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, package,
                             packageBytes, publisher.secretKey);
    }

    const int fd = memfd_create("package", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, package, packageBytes) != ssize_t(packageBytes))
        std::abort();
    korvane::UpdateRules rules;
    rules.key.publicKey = QByteArray(reinterpret_cast<const char*>(publisher.publicKey),
                                     int(sizeof publisher.publicKey));
    rules.architecture = QStringLiteral("amd64");
    rules.installedVersion = QStringLiteral("1.0");
    rules.maxBytes = 4096;
    const korvane::helper::ReceivedUpdate received =
        korvane::helper::UpdateReceiver::receive(fd, signature, rules, folder.path());
    ::close(fd);

    const bool copyLeft =
        QFile::exists(korvane::helper::UpdateReceiver::packagePath(folder.path()));
    if (received.ok != copyLeft)
        std::abort();
    if (received.ok && (received.version.isEmpty() || !signByPublisher))
        std::abort();
    if (received.ok)
        QFile::remove(korvane::helper::UpdateReceiver::packagePath(folder.path()));
    return 0;
}
