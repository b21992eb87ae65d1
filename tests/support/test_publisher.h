#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace korvane::test {

/// A minimal Windows program file (PE32, one section), enough to carry an Authenticode signature.
QByteArray minimalPeFile();

/// A throwaway code-signing publisher made at test time: a root authority, the publisher's
/// certificate and an impostor's with the same subject name under the same root, each with a key
/// of its own. Nothing of it outlives the object.
class TestPublisher
{
public:
    enum class Signer
    {
        Publisher,
        Impostor
    };

    TestPublisher();

    /// Makes the keys and certificates; false with errorString() when a tool failed.
    bool create();
    QString errorString() const { return m_error; }

    /// The root authority, as a PEM file.
    QString caPath() const;
    /// SHA-256 of the publisher's certificate in DER form, lower-case hexadecimal.
    QString pin() const { return m_pin; }
    /// Points this process and the programs it starts at this publisher
    /// (KORVANE_PUBLISHER_CERT_SHA256, KORVANE_SIGNING_CA).
    void exportEnvironment() const;

    /// Writes minimalPeFile() signed by `signer` to `path`; false with errorString() on failure.
    bool writeSignedFile(const QString& path, Signer signer = Signer::Publisher);

private:
    bool run(const QString& program, const QStringList& arguments);
    bool makeLeaf(const QString& stem);

    QTemporaryDir m_dir;
    QString m_pin;
    QString m_error;
};

} // namespace korvane::test
