#pragma once

#include <QString>

namespace korvane {
namespace os {

/// The publisher whose signature an installer must carry.
struct SignaturePin
{
    /// SHA-256 of the publisher's leaf certificate in DER form, 64 hexadecimal digits.
    QString leafSha256;
    /// PEM file of the trusted root authorities; empty for the system's own.
    QString caFile;

    /// The build's values (KORVANE_PUBLISHER_CERT_SHA256, KORVANE_SIGNING_CA), each replaced by
    /// the environment variable of the same name when that is set.
    static SignaturePin fromEnvironment();
};

/// The outcome of one signature check: valid, or why not.
struct SignatureCheck
{
    bool valid = false;
    QString reason;
};

/// Checks the code signature of a program file before it is run.
class CodeSignature
{
public:
    virtual ~CodeSignature() = default;

    /// Valid only when the file at `path` carries an intact signature that chains to a trusted
    /// root and whose signer is exactly the pinned publisher certificate.
    virtual SignatureCheck verify(const QString& path) const = 0;
};

} // namespace os
} // namespace korvane
