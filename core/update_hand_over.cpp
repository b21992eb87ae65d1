/*
 * UpdateHandOver keeps the downloaded package and its detached signature in the update folder and
 * checks them against the update rules, deleting both when refused. It then either hands the open
 * package to an installer or starts the relay program detached. The expected order is checkPackage
 * before requestInstall, and requestInstall deletes the downloaded files whatever the outcome. A
 * failure reason crosses program runs through a small file in the update folder. The static
 * recordInstallFailure writes it from just a directory path, and takeInstallFailure reads it once
 * and deletes it.
 */
#include "update_hand_over.h"

#include "install_layout.h"
#include "os/detached_start.h"
#include "os/helper/helper_update_installer.h"

#include "log_categories.h"
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <utility>

namespace korvane {

const char* const UpdateHandOver::PACKAGE_FILE_NAME = "korvane-update.deb";
const char* const UpdateHandOver::SIGNATURE_SUFFIX = ".sig";
const char* const UpdateHandOver::RELAY_FILE_NAME = "InstallRelay";

namespace {

/// Why the last install failed, kept for the program's next start.
const char* const FAILURE_FILE_NAME = "install-failed.txt";
/// A reason is a line or two; more is not read.
constexpr qint64 FAILURE_LIMIT = 4096;

} // namespace

// Both folders are derived from the directory of the running executable.
UpdateHandOver::UpdateHandOver(std::shared_ptr<os::UpdateInstaller> installer)
    : UpdateHandOver(InstallLayout::relayDirectory(QCoreApplication::applicationDirPath()),
                     InstallLayout::updateDirectory(QCoreApplication::applicationDirPath()),
                     UpdateRules::forProgram(), std::move(installer))
{
}

// A null installer is replaced by the helper installer, so m_installer is never null afterwards.
UpdateHandOver::UpdateHandOver(const QString& relayDirectory, const QString& updateDirectory,
                               UpdateRules rules, std::shared_ptr<os::UpdateInstaller> installer)
    : m_relayDirectory(relayDirectory), m_updateDirectory(updateDirectory),
      m_rules(std::move(rules)),
      m_installer(installer ? std::move(installer) : std::make_shared<os::HelperUpdateInstaller>())
{
}

QString UpdateHandOver::packagePath() const
{
    QDir folder(m_updateDirectory);
    // The folder is made as a side effect of asking for the path. Owner-only permissions are set
    // only when it had to be created; an existing folder keeps its permissions.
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
        qCWarning(lcUpdate).noquote() << "The downloaded update is refused:" << check.reason;
        // The refused files are removed, so a later requestInstall finds no package and fails.
        removePackage();
    }
    return check;
}

bool UpdateHandOver::startRelay(QString& reason)
{
    const QDir directory(m_relayDirectory);
    // This changes the whole process's current directory, not just the launched program's.
    QDir::setCurrent(directory.absolutePath());
    const QString program = directory.absoluteFilePath(QString::fromLatin1(RELAY_FILE_NAME));
    const os::DetachedStart start = os::startDetached(program, {}, directory.absolutePath());
    if (start.started)
        return true;
    reason = start.reason;
    qCWarning(lcUpdate) << "The update launcher could not be started:" << program << reason;
    return false;
}

os::InstallRequest UpdateHandOver::requestInstall()
{
    QFile package(packagePath());
    QFile signature(signaturePath());
    os::InstallRequest request;
    // If either file cannot be opened, the installer is not called at all. Otherwise, the package
    // goes by its open file handle and the signature as at most MAX_SIGNATURE_BYTES bytes.
    if (!package.open(QIODevice::ReadOnly) || !signature.open(QIODevice::ReadOnly))
        request = {os::InstallRequest::Outcome::Failed, QString(),
                   QStringLiteral("The downloaded package is gone")};
    else
        request = m_installer->install(package.handle(),
                                       signature.read(UpdatePackage::MAX_SIGNATURE_BYTES));
    package.close();
    // Runs after close, on every outcome, including a failed open.
    removePackage();
    if (request.outcome != os::InstallRequest::Outcome::Started)
        qCWarning(lcUpdate).noquote() << "The update's install was not started:" << request.reason;
    return request;
}

bool UpdateHandOver::recordInstallFailure(const QString& updateDirectory, const QString& reason)
{
    QDir folder(updateDirectory);
    if (!folder.exists() && !folder.mkpath(QStringLiteral(".")))
        return false;
    QFile file(folder.absoluteFilePath(QString::fromLatin1(FAILURE_FILE_NAME)));
    // Truncate replaces any earlier reason. Only the first FAILURE_LIMIT bytes of UTF-8 are kept,
    // and a failed write returns -1, giving false.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(reason.toUtf8().left(FAILURE_LIMIT)) >= 0;
}

QString UpdateHandOver::takeInstallFailure() const
{
    QFile file(QDir(m_updateDirectory).absoluteFilePath(QString::fromLatin1(FAILURE_FILE_NAME)));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString reason = QString::fromUtf8(file.read(FAILURE_LIMIT)).trimmed();
    // Removing the file makes the reason readable only once.
    file.remove();
    // A file that exists but holds only whitespace gives "unknown"; a missing file gives an empty
    // string.
    return reason.isEmpty() ? QStringLiteral("unknown") : reason;
}

bool UpdateHandOver::removePackage()
{
    bool removed = true;
    // The removal runs before `&& removed`, so the second path is still tried after the first
    // fails. If the package is gone but the signature cannot be removed, the result is false.
    for (const QString& path : {packagePath(), signaturePath()})
        removed = (!QFile::exists(path) || QFile::remove(path)) && removed;
    return removed;
}

} // namespace korvane
