#pragma once

#include <QString>

namespace korvane::helper {

/// The verdict on an OpenVPN configuration a caller handed the helper.
struct ConfigCheck
{
    bool ok = false;
    /// Why it was refused, for the caller: the line and the directive, never a key.
    QString reason;
};

/// Longest configuration the helper takes, in bytes.
constexpr int maxConfigBytes = 64 * 1024;

/// Passes an OpenVPN client configuration only when every line is a directive of a fixed
/// allow-list with plain arguments of the expected form, and every inline block is a <ca>,
/// <cert> or <key> holding exactly one PEM block. Nothing that runs a program (up, down,
/// plugin, script-security...), names a file (config, log, cd, chroot, ca, key...) or opens
/// a control channel (management) passes; neither do quotes, escapes, control characters
/// or a directive of unknown form. A server host passes only the one host-name check, and never
/// names this machine itself. Nothing that weakens the tunnel passes either: no cipher or digest
/// "none", no TLS below 1.2, no compression (its framing alone is allowed).
ConfigCheck checkOpenVpnConfig(const QString& text);

} // namespace korvane::helper
