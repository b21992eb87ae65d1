#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {
namespace os {

/// What asking for an update's install came to.
struct InstallRequest
{
    enum class Outcome
    {
        /// The install runs; it outlives the program.
        Started,
        /// An administrator did not allow it.
        NotAuthorized,
        /// The installer refused the package (its own check).
        Refused,
        /// The installer could not be reached or could not start the install.
        Failed
    };
    Outcome outcome = Outcome::Failed;
    /// The version being installed, once started.
    QString version;
    /// Why not, for the log.
    QString reason;
};

/// How the last install stands.
struct InstallState
{
    enum class Phase
    {
        /// None on record.
        None,
        Installing,
        Installed,
        Failed,
        /// The installer cannot be asked now (it may be being replaced).
        Unknown
    };
    Phase phase = Phase::Unknown;
    QString version;
    QString reason;
};

/// Installs update packages with the system's rights: the package is handed over open, never
/// by its name, and checked again by the installer itself.
class UpdateInstaller
{
public:
    virtual ~UpdateInstaller() = default;

    /// Asks for the install of the package open as `packageFd` with its detached `signature`;
    /// an administrator may be asked for a password meanwhile.
    virtual InstallRequest install(int packageFd, const QByteArray& signature) = 0;
    /// How the last install stands.
    virtual InstallState state() = 0;
};

} // namespace os
} // namespace korvane
