/*
 * Maps a folder between the program, the update launcher and the downloaded package: a folder
 * equal to one of the built-in install folders maps to its counterpart, and any other folder maps
 * to itself.
 */
#include "install_layout.h"

#include <QDir>
#include <QStandardPaths>

namespace korvane {

namespace {

bool isSameFolder(const QString& directory, const char* installed)
{
    // Both sides are cleaned first, so redundant separators, "." and ".." segments or a trailing
    // slash do not stop a match; "a//b/" compares equal to "a/b".
    return QDir::cleanPath(directory) == QDir::cleanPath(QString::fromUtf8(installed));
}

} // namespace

QString InstallLayout::relayDirectory(const QString& programDirectory)
{
    return isSameFolder(programDirectory, KORVANE_INSTALL_BINDIR)
               ? QString::fromUtf8(KORVANE_INSTALL_RELAYDIR)
               : programDirectory;
}

QString InstallLayout::programDirectory(const QString& relayDirectory)
{
    return isSameFolder(relayDirectory, KORVANE_INSTALL_RELAYDIR)
               ? QString::fromUtf8(KORVANE_INSTALL_BINDIR)
               : relayDirectory;
}

QString InstallLayout::updateDirectory(const QString& programDirectory)
{
    // Either install folder sends the package to the user's cache, since neither is written at run
    // time.
    return isSameFolder(programDirectory, KORVANE_INSTALL_BINDIR) ||
                   isSameFolder(programDirectory, KORVANE_INSTALL_RELAYDIR)
               ? QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
                     QStringLiteral("/korvane/update")
               : programDirectory;
}

} // namespace korvane
