#pragma once

#include <QString>

namespace korvane {

/// Where the update's pieces live for a program in a given folder. In the build tree everything
/// sits in the program's own folder. Installed, the program is in the system's program folder,
/// the update launcher in the package's private program folder, and the downloaded package in
/// the user's cache folder, since the program runs as the user and nothing under /usr is written
/// at run time.
class InstallLayout
{
public:
    /// The folder of the update launcher for the main program in `programDirectory`.
    static QString relayDirectory(const QString& programDirectory);
    /// The folder of the main program for the update launcher in `relayDirectory`.
    static QString programDirectory(const QString& relayDirectory);
    /// The folder of the downloaded package for the main program or the update launcher in
    /// `programDirectory`.
    static QString updateDirectory(const QString& programDirectory);
};

} // namespace korvane
