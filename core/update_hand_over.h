#pragma once

#include "os/update_installer.h"
#include "update_package.h"

#include <QString>
#include <memory>

namespace korvane {

/// The main program's half of an update: the downloaded package's place, its check, and the
/// start of the update launcher, which waits for the program to go.
class UpdateHandOver
{
public:
    /// The downloaded package's file name in the update folder.
    static const char* const PACKAGE_FILE_NAME;
    /// Added to the package's name (and to its address) for its detached signature.
    static const char* const SIGNATURE_SUFFIX;
    /// The update launcher's file name in its folder.
    static const char* const RELAY_FILE_NAME;

    /// Over the folders the installed layout gives the running program, the program's own
    /// rules for a package, and `installer` (the helper's when none is given).
    explicit UpdateHandOver(std::shared_ptr<os::UpdateInstaller> installer = nullptr);
    UpdateHandOver(const QString& relayDirectory, const QString& updateDirectory, UpdateRules rules,
                   std::shared_ptr<os::UpdateInstaller> installer = nullptr);

    /// Where the package is written (its folder is made, for this user only, when missing).
    QString packagePath() const;
    /// Where the package's signature is written.
    QString signaturePath() const;
    /// Whether the package is the publisher's, for this machine and later than this program; a
    /// package that is not is deleted with its signature.
    UpdatePackage::Check checkPackage();
    /// Starts the update launcher by its absolute path in its folder, which also becomes the
    /// current directory; the reason when it could not be started.
    bool startRelay(QString& reason);
    /// Hands the checked package over to the installer, open; the downloaded copy is deleted
    /// whatever the answer (the installer keeps a copy of its own).
    os::InstallRequest requestInstall();
    /// Deletes the package and its signature; true when neither is left.
    bool removePackage();

    /// Keeps why the last install failed for the program's next start (the update launcher
    /// writes it, in the program's update folder).
    static bool recordInstallFailure(const QString& updateDirectory, const QString& reason);
    /// Why the last install failed, once: the record is removed. Empty when none is kept.
    QString takeInstallFailure() const;

private:
    QString m_relayDirectory;
    QString m_updateDirectory;
    UpdateRules m_rules;
    std::shared_ptr<os::UpdateInstaller> m_installer;
};

} // namespace korvane
