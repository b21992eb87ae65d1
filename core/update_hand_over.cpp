#include "update_hand_over.h"

#include "install_layout.h"
#include "os/detached_start.h"
#include "os/linux/osslsigncode_signature.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <utility>

namespace korvane {

const char* const UpdateHandOver::INSTALLER_FILE_NAME = "update.exe";
const char* const UpdateHandOver::RELAY_FILE_NAME = "InstallRelay";

UpdateHandOver::UpdateHandOver()
    : UpdateHandOver(
          InstallLayout::relayDirectory(QCoreApplication::applicationDirPath()),
          InstallLayout::updateDirectory(QCoreApplication::applicationDirPath()),
          std::make_unique<os::OsslsigncodeSignature>(os::SignaturePin::fromEnvironment()))
{
}

UpdateHandOver::UpdateHandOver(const QString& programDirectory,
                               std::unique_ptr<os::CodeSignature> signature)
    : UpdateHandOver(programDirectory, programDirectory, std::move(signature))
{
}

UpdateHandOver::UpdateHandOver(const QString& relayDirectory, const QString& updateDirectory,
                               std::unique_ptr<os::CodeSignature> signature)
    : m_relayDirectory(relayDirectory), m_updateDirectory(updateDirectory),
      m_signature(std::move(signature))
{
}

UpdateHandOver::~UpdateHandOver() = default;

QString UpdateHandOver::installerPath() const
{
    return QDir(m_updateDirectory).absoluteFilePath(QString::fromLatin1(INSTALLER_FILE_NAME));
}

os::SignatureCheck UpdateHandOver::checkInstaller()
{
    const os::SignatureCheck check = m_signature->verify(installerPath());
    if (!check.valid) {
        qWarning() << "The downloaded update is refused:" << check.reason;
        removeInstaller();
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

bool UpdateHandOver::removeInstaller()
{
    const QString path = installerPath();
    return !QFile::exists(path) || QFile::remove(path);
}

} // namespace korvane
