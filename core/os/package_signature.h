#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {
namespace os {

/// The publisher's Ed25519 public key, which every update package must be signed with.
struct UpdateKey
{
    /// The raw 32-byte key; empty when none is set or the text was not a key.
    QByteArray publicKey;

    /// The key from its text form: the base64 of the 32 raw bytes, surrounding space ignored.
    static UpdateKey fromText(const QByteArray& text);
    /// The pinned key: the build's (KORVANE_UPDATE_KEY_FILE, compiled in), replaced by the
    /// environment variable KORVANE_UPDATE_KEY when that is set (the lab signs with its own).
    static UpdateKey pinned();
    bool isValid() const;
};

/// The outcome of one signature check: valid, or why not.
struct SignatureCheck
{
    bool valid = false;
    QString reason;
};

/// Size of a detached Ed25519 signature in bytes.
constexpr int DETACHED_SIGNATURE_BYTES = 64;

/// Checks the detached Ed25519 signature `signature` over the whole content of the open file
/// `fd` (read from its start, the file offset left alone) with `key`. Valid only for an intact
/// signature by exactly that key over exactly those bytes.
SignatureCheck verifyDetachedSignature(int fd, const QByteArray& signature, const UpdateKey& key);

} // namespace os
} // namespace korvane
