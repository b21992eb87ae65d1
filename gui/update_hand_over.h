#pragma once

#include "os/code_signature.h"

#include <QString>
#include <memory>

namespace korvane {

/// The main program's half of an update: the installer's place beside the program, its check,
/// and the start of the update launcher, which runs it once the program has gone.
class UpdateHandOver
{
public:
    /// The installer's file name in the program's directory.
    static const char* const INSTALLER_FILE_NAME;
    /// The update launcher's file name in the program's directory.
    static const char* const RELAY_FILE_NAME;

    /// Over the program's directory and its Authenticode check pinned to the publisher.
    UpdateHandOver();
    UpdateHandOver(const QString& programDirectory, std::unique_ptr<os::CodeSignature> signature);
    ~UpdateHandOver();

    /// Where the installer is written.
    QString installerPath() const;
    /// Whether the installer is signed by the publisher; an installer that is not is deleted.
    os::SignatureCheck checkInstaller();
    /// Starts the update launcher by its absolute path in the program's directory, which also
    /// becomes the current directory; the reason when it could not be started.
    bool startRelay(QString& reason);
    /// Deletes the installer; true when none is left.
    bool removeInstaller();

private:
    QString m_programDirectory;
    std::unique_ptr<os::CodeSignature> m_signature;
};

} // namespace korvane
