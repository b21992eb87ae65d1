#pragma once

#include "os/package_signature.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace korvane {

/// What a downloaded update package must be to be installed.
struct UpdateRules
{
    /// The key the package must be signed with.
    os::UpdateKey key;
    /// The package's name.
    QString package = QStringLiteral("korvane");
    /// The machine's architecture; a package for all architectures is accepted too.
    QString architecture;
    /// The version in place: the package must be later (no downgrade, no reinstall).
    QString installedVersion;
    /// Compare only the package's upstream version (without its Debian revision) with
    /// `installedVersion`, as the program knows its own version only in that form.
    bool upstreamOnly = false;
    /// Largest package accepted, in bytes.
    qint64 maxBytes = 512LL * 1024 * 1024;

    /// The program's own rules: the pinned key, this machine, the program's own version.
    static UpdateRules forProgram();
};

/// The checks every update package passes before anyone installs it, in this order: its size,
/// its detached signature by the publisher's key (before any byte of it is parsed), then its
/// control fields (name, architecture, a later version).
class UpdatePackage
{
public:
    struct Check
    {
        bool valid = false;
        /// Whether the publisher's signature was found intact (a refusal after it concerns the
        /// package's fields).
        bool signedByPublisher = false;
        /// Why it is refused, for the log.
        QString reason;
        /// The package's version, once its fields were read.
        QString version;
    };

    /// Largest signature file read; anything longer is not a detached signature.
    static constexpr qint64 MAX_SIGNATURE_BYTES = 4096;

    /// Whether `url` names a package of ours by its file name, korvane_<version>_<arch>.deb.
    static bool isPackageAddress(const QUrl& url);
    /// Checks the package open as `fd` at `path` (the same file) against `signature`.
    static Check check(int fd, const QString& path, const QByteArray& signature,
                       const UpdateRules& rules);
    /// Opens the package at `path` and its signature at `signaturePath`, and checks them.
    static Check checkFiles(const QString& path, const QString& signaturePath,
                            const UpdateRules& rules);
};

} // namespace korvane
