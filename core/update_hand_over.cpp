#include "update_hand_over.h"

#include "install_layout.h"
#include "os/detached_start.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <utility>

namespace korvane {

const char* const UpdateHandOver::PACKAGE_FILE_NAME = "korvane-update.deb";
const char* const UpdateHandOver::SIGNATURE_SUFFIX = ".sig";
const char* const UpdateHandOver::RELAY_FILE_NAME = "InstallRelay";

UpdateHandOver::UpdateHandOver()
    : UpdateHandOver(InstallLayout::relayDirectory(QCoreApplication::applicationDirPath()),
                     InstallLayout::updateDirectory(QCoreApplication::applicationDirPath()),
                     UpdateRules::forProgram())
{
}

UpdateHandOver::UpdateHandOver(const QString& relayDirectory, const QString& updateDirectory,
                               UpdateRules rules)
    : m_relayDirectory(relayDirectory), m_updateDirectory(updateDirectory),
      m_rules(std::move(rules))
{
}

QString UpdateHandOver::packagePath() const
{
    QDir folder(m_updateDirectory);
    if (!folder.exists() && folder.mkpath(QStringLiteral(".")))
        QFile::setPermissions(folder.absolutePath(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder.absoluteFilePath(QString::fromLatin1(PACKAGE_FILE_NAME));
}

QString UpdateHandOver::signaturePath() const
{
    return packagePath() + QString::fromLatin1(SIGNATURE_SUFFIX);
}

UpdatePackage::Check UpdateHandOver::checkPackage()
{
    const UpdatePackage::Check check =
        UpdatePackage::checkFiles(packagePath(), signaturePath(), m_rules);
    if (!check.valid) {
        qWarning().noquote() << "The downloaded update is refused:" << check.reason;
        removePackage();
    }
    return check;
}

bool UpdateHandOver::startRelay(QString& reason)
{
    const QDir directory(m_relayDirectory);
    QDir::setCurrent(directory.absolutePath());
    const QString program = directory.absoluteFilePath(QString::fromLatin1(RELAY_FILE_NAME));
    const os::DetachedStart start = os::startDetached(program, {}, directory.absolutePath());
    if (start.started)
        return true;
    reason = start.reason;
    qWarning() << "The update launcher could not be started:" << program << reason;
    return false;
}

bool UpdateHandOver::removePackage()
{
    bool removed = true;
    for (const QString& path : {packagePath(), signaturePath()})
        removed = (!QFile::exists(path) || QFile::remove(path)) && removed;
    return removed;
}

} // namespace korvane
