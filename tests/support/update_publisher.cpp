/*
 * Makes two Ed25519 key pairs with libsodium, the publisher's and an impostor's, and writes raw
 * detached signatures of files with either secret key. writePackage builds a small Debian package
 * with dpkg-deb from a temporary tree holding a control file and random filler, then signs it to
 * path + ".sig" unless the signer is Signer::Nobody. create() must succeed before any signing,
 * since the keys are only filled there.
 */
#include "support/update_publisher.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <sodium.h>

namespace korvane::test {

namespace {

constexpr int TOOL_LIMIT_MS = 60000;

// True only when every byte was written; opening WriteOnly truncates an existing file.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Asks dpkg for this machine's architecture name; empty when dpkg does not start or prints
// nothing.
QString machineArchitecture()
{
    QProcess dpkg;
    dpkg.start(QStringLiteral("/usr/bin/dpkg"), {QStringLiteral("--print-architecture")});
    dpkg.waitForFinished(TOOL_LIMIT_MS);
    return QString::fromUtf8(dpkg.readAllStandardOutput()).trimmed();
}

} // namespace

UpdatePublisher::UpdatePublisher() = default;

bool UpdatePublisher::create()
{
    // sodium_init is negative only on failure; a repeated call returns 1, so calling create()
    // again is accepted and makes new keys.
    if (sodium_init() < 0 || !m_dir.isValid()) {
        m_error = QStringLiteral("No libsodium or no temporary folder");
        return false;
    }
    m_publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    m_secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(m_publicKey.data()),
                        reinterpret_cast<unsigned char*>(m_secretKey.data()));
    // Only the impostor's secret key is kept; its public key is dropped, so m_publicKey is the
    // only public key ever exported.
    QByteArray impostorPublic(crypto_sign_PUBLICKEYBYTES, '\0');
    m_impostorSecretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(impostorPublic.data()),
                        reinterpret_cast<unsigned char*>(m_impostorSecretKey.data()));
    return true;
}

QByteArray UpdatePublisher::publicKeyText() const
{
    // The 32 key bytes give 44 base64 characters, the last one padding.
    return m_publicKey.toBase64();
}

void UpdatePublisher::exportEnvironment() const
{
    qputenv("KORVANE_UPDATE_KEY", publicKeyText());
}

bool UpdatePublisher::sign(const QString& path, const QString& signaturePath, Signer signer)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = file.errorString();
        return false;
    }
    const QByteArray bytes = file.readAll();
    // Only Signer::Impostor picks the impostor's key; any other value, Nobody included, signs with
    // the publisher's.
    const QByteArray& key = signer == Signer::Impostor ? m_impostorSecretKey : m_secretKey;
    QByteArray signature(crypto_sign_BYTES, '\0');
    // The signature is always crypto_sign_BYTES (64) long and is written raw, not encoded.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.constData()),
                         size_t(bytes.size()),
                         reinterpret_cast<const unsigned char*>(key.constData()));
    if (!writeFile(signaturePath, signature)) {
        m_error = QStringLiteral("%1 cannot be written").arg(signaturePath);
        return false;
    }
    return true;
}

bool UpdatePublisher::writePackage(const QString& path, const Package& package, Signer signer)
{
    QTemporaryDir tree;
    const QString architecture =
        package.architecture.isEmpty() ? machineArchitecture() : package.architecture;
    const QByteArray control = QStringLiteral("Package: %1\nVersion: %2\nArchitecture: %3\n"
                                              "Maintainer: Test <test@example.invalid>\n"
                                              "Description: test package\n")
                                   .arg(package.name, package.version, architecture)
                                   .toUtf8();
    // Random filler does not compress, so the package's size follows fillerBytes.
    QByteArray filler(package.fillerBytes, '\0');
    randombytes_buf(filler.data(), size_t(filler.size()));
    if (!tree.isValid() || !QDir(tree.path()).mkpath(QStringLiteral("DEBIAN")) ||
        !QDir(tree.path()).mkpath(QStringLiteral("usr/share/korvane-test")) ||
        !writeFile(tree.filePath(QStringLiteral("DEBIAN/control")), control) ||
        !writeFile(tree.filePath(QStringLiteral("usr/share/korvane-test/filler")), filler)) {
        m_error = QStringLiteral("The package tree cannot be written");
        return false;
    }
    // The old package and its old signature both go first, so Signer::Nobody leaves no stale .sig
    // beside the new package.
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".sig"));
    QProcess build;
    build.setProcessChannelMode(QProcess::MergedChannels);
    build.start(QStringLiteral("/usr/bin/dpkg-deb"),
                {QStringLiteral("--root-owner-group"), QStringLiteral("-Zgzip"),
                 QStringLiteral("--build"), tree.path(), path});
    // A timeout or any non-zero exit code fails, with dpkg-deb's merged output as the reason.
    if (!build.waitForFinished(TOOL_LIMIT_MS) || build.exitCode() != 0) {
        m_error =
            QStringLiteral("dpkg-deb --build failed: %1").arg(QString::fromUtf8(build.readAll()));
        return false;
    }
    return signer == Signer::Nobody || sign(path, path + QStringLiteral(".sig"), signer);
}

} // namespace korvane::test
