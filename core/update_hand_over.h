#pragma once

#include "os/code_signature.h"

#include <QString>
#include <memory>

namespace korvane {

/// The main program's half of an update: the installer's place, its check, and the start of the
/// update launcher, which runs it once the program has gone.
class UpdateHandOver
{
public:
    /// The installer's file name in the update folder.
    static const char* const INSTALLER_FILE_NAME;
    /// The update launcher's file name in its folder.
    static const char* const RELAY_FILE_NAME;

    /// Over the folders the installed layout gives the running program, and the Authenticode
    /// check pinned to the publisher.
    UpdateHandOver();
    /// With the update launcher and the installer both in `programDirectory`.
    UpdateHandOver(const QString& programDirectory, std::unique_ptr<os::CodeSignature> signature);
    UpdateHandOver(const QString& relayDirectory, const QString& updateDirectory,
                   std::unique_ptr<os::CodeSignature> signature);
    ~UpdateHandOver();

    /// Where the installer is written.
    QString installerPath() const;
    /// Whether the installer is signed by the publisher; an installer that is not is deleted.
    os::SignatureCheck checkInstaller();
    /// Starts the update launcher by its absolute path in its folder, which also becomes the
    /// current directory; the reason when it could not be started.
    bool startRelay(QString& reason);
    /// Deletes the installer; true when none is left.
    bool removeInstaller();

private:
    QString m_relayDirectory;
    QString m_updateDirectory;
    std::unique_ptr<os::CodeSignature> m_signature;
};

} // namespace korvane
