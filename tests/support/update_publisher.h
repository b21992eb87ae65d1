#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace korvane::test {

/// A throwaway update publisher made at test time: an Ed25519 key pair of the publisher's and one
/// of an impostor's, and small Debian packages built with dpkg-deb and signed by either.
class UpdatePublisher
{
public:
    enum class Signer
    {
        Publisher,
        Impostor,
        /// No signature file at all.
        Nobody
    };

    /// What goes into one package's control file, and how large it is.
    struct Package
    {
        QString name = QStringLiteral("korvane");
        QString version = QStringLiteral("99.0.0-1");
        /// Empty: this machine's architecture.
        QString architecture;
        /// Bytes of incompressible filler inside it.
        int fillerBytes = 4096;
    };

    UpdatePublisher();

    /// Makes the key pairs; false with errorString() on failure.
    bool create();
    QString errorString() const { return m_error; }

    /// The publisher's public key in the program's text form (base64 of its 32 bytes).
    QByteArray publicKeyText() const;
    /// Points this process and the programs it starts at this publisher (KORVANE_UPDATE_KEY).
    void exportEnvironment() const;

    /// Builds `package` at `path` and writes its detached signature by `signer` to path + ".sig"
    /// (none for Signer::Nobody); false with errorString() on failure.
    bool writePackage(const QString& path, const Package& package,
                      Signer signer = Signer::Publisher);
    /// Writes the detached signature of the file at `path` by `signer` to `signaturePath`.
    bool sign(const QString& path, const QString& signaturePath, Signer signer);

private:
    QTemporaryDir m_dir;
    QByteArray m_publicKey;
    QByteArray m_secretKey;
    QByteArray m_impostorSecretKey;
    QString m_error;
};

} // namespace korvane::test
