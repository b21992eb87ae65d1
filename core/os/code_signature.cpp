/*
 * Builds the pin from compile-time defaults, each overridden by its environment variable unless
 * that is empty; the digest is trimmed and lowercased so whitespace and hexadecimal case do not
 * matter.
 */
#include "os/code_signature.h"

#include <QtGlobal>

namespace korvane {
namespace os {

namespace {

QString environmentOr(const char* name, const char* fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(value);
}

} // namespace

SignaturePin SignaturePin::fromEnvironment()
{
    return {environmentOr("KORVANE_PUBLISHER_CERT_SHA256", KORVANE_DEFAULT_PUBLISHER_CERT_SHA256)
                .trimmed()
                .toLower(),
            environmentOr("KORVANE_SIGNING_CA", KORVANE_DEFAULT_SIGNING_CA)};
}

} // namespace os
} // namespace korvane
