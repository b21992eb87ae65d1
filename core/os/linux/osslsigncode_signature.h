#pragma once

#include "os/code_signature.h"

namespace korvane {
namespace os {

/// Authenticode signatures checked with `osslsigncode verify`, run by its absolute path, with the
/// signer pinned by the hash of its leaf certificate (a matching subject name is never enough).
class OsslsigncodeSignature : public CodeSignature
{
public:
    /// Where the Debian package installs the tool.
    static const char* const TOOL_PATH;
    /// Bound of one check, in milliseconds.
    static constexpr int CHECK_LIMIT_MS = 60000;

    explicit OsslsigncodeSignature(SignaturePin pin, int checkLimitMs = CHECK_LIMIT_MS);

    SignatureCheck verify(const QString& path) const override;

    /// Whether `hash` has the form of a pin: 64 lower-case hexadecimal digits.
    static bool isWellFormedPin(const QString& hash);

private:
    SignaturePin m_pin;
    int m_checkLimitMs;
};

} // namespace os
} // namespace korvane
