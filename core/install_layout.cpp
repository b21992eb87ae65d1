#include "install_layout.h"

#include <QDir>

namespace korvane {

namespace {

bool isSameFolder(const QString& directory, const char* installed)
{
    return QDir::cleanPath(directory) == QDir::cleanPath(QString::fromUtf8(installed));
}

} // namespace

QString InstallLayout::relayDirectory(const QString& programDirectory)
{
    return isSameFolder(programDirectory, KORVANE_INSTALL_BINDIR)
               ? QString::fromUtf8(KORVANE_INSTALL_RELAYDIR)
               : programDirectory;
}

QString InstallLayout::updateDirectory(const QString& programDirectory)
{
    return isSameFolder(programDirectory, KORVANE_INSTALL_BINDIR) ||
                   isSameFolder(programDirectory, KORVANE_INSTALL_RELAYDIR)
               ? QString::fromUtf8(KORVANE_INSTALL_STATEDIR)
               : programDirectory;
}

} // namespace korvane
