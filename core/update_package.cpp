/*
 * Decides whether a downloaded update package may be installed. UpdateRules::forProgram fills the
 * rules from the pinned key, this machine's architecture and the program's own version. check then
 * refuses at the first failing step: not a regular file, too large, bad signature, unreadable
 * fields, wrong name or architecture, no installed version, not a later version. checkFiles opens
 * both files and hands the package's descriptor to check.
 */
#include "update_package.h"

#include "os/linux/deb_package.h"
#include "product.h"

#include <QFile>
#include <QRegularExpression>
#include <sys/stat.h>

namespace korvane {

namespace {

/// The version without its Debian revision ("1.2.4-1" gives "1.2.4").
QString upstreamVersion(const QString& version)
{
    // A dash at index 0, or none at all, leaves the version whole. Only the last dash is cut, so
    // "1.2-rc-3" gives "1.2-rc".
    const int dash = version.lastIndexOf(QLatin1Char('-'));
    return dash > 0 ? version.left(dash) : version;
}

} // namespace

UpdateRules UpdateRules::forProgram()
{
    UpdateRules rules;
    rules.key = os::UpdateKey::pinned();
    rules.architecture = os::debArchitecture();
    rules.installedVersion = QString::fromLatin1(product::version);
    rules.upstreamOnly = true;
    return rules;
}

bool UpdatePackage::isPackageAddress(const QUrl& url)
{
    // Built once and anchored at both ends. It tests only the URL's file name, so
    // "korvane_1.2.4-1_amd64.deb" matches whatever the host or path.
    static const QRegularExpression packageName(
        QStringLiteral("^korvane_[0-9][A-Za-z0-9.+~:-]*_[a-z0-9-]+\\.deb$"));
    return packageName.match(url.fileName()).hasMatch();
}

UpdatePackage::Check UpdatePackage::check(int fd, const QString& path, const QByteArray& signature,
                                          const UpdateRules& rules)
{
    struct stat status = {};
    // fstat runs on the open descriptor, so the size and type checked belong to the file that is
    // then verified.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return {false, false, QStringLiteral("The package is not a readable file"), {}};
    if (status.st_size > rules.maxBytes)
        return {false,
                false,
                QStringLiteral("The package is larger than %1 bytes").arg(rules.maxBytes),
                {}};

    const os::SignatureCheck signed_ = os::verifyDetachedSignature(fd, signature, rules.key);
    if (!signed_.valid)
        return {false, false, signed_.reason, {}};

    // From here on every refusal reports signedByPublisher as true. The fields come from `path`,
    // which must be the file behind `fd`.
    const os::DebFields fields = os::readDebFields(path);
    if (!fields.error.isEmpty())
        return {false,
                true,
                QStringLiteral("The package's fields cannot be read: %1").arg(fields.error),
                {}};
    if (fields.package != rules.package)
        return {false, true,
                QStringLiteral("The package is %1, not %2").arg(fields.package, rules.package),
                fields.version};
    if (fields.architecture != rules.architecture && fields.architecture != QLatin1String("all"))
        return {false, true,
                QStringLiteral("The package is built for %1, not %2")
                    .arg(fields.architecture, rules.architecture),
                fields.version};
    if (rules.installedVersion.isEmpty())
        return {
            false, true,
            QStringLiteral("%1 is not installed, so there is nothing to update").arg(rules.package),
            fields.version};
    // With upstreamOnly, "1.2.4-1" becomes "1.2.4". Against an installed "1.2.4" that is not
    // later, so a new revision of the same upstream version is refused.
    const QString candidate = rules.upstreamOnly ? upstreamVersion(fields.version) : fields.version;
    if (!os::isLaterDebVersion(candidate, rules.installedVersion))
        return {false, true,
                QStringLiteral("Version %1 is not later than the installed %2")
                    .arg(fields.version, rules.installedVersion),
                fields.version};
    return {true, true, QString(), fields.version};
}

UpdatePackage::Check UpdatePackage::checkFiles(const QString& path, const QString& signaturePath,
                                               const UpdateRules& rules)
{
    QFile package(path);
    if (!package.open(QIODevice::ReadOnly))
        return {false,
                false,
                QStringLiteral("%1 cannot be read: %2").arg(path, package.errorString()),
                {}};
    QFile signatureFile(signaturePath);
    QByteArray signature;
    // An unreadable signature file leaves `signature` empty, and check is still called. A longer
    // file is cut at MAX_SIGNATURE_BYTES.
    if (signatureFile.open(QIODevice::ReadOnly))
        signature = signatureFile.read(MAX_SIGNATURE_BYTES);
    // `package` stays open until this returns, so its handle is valid for the whole check.
    return check(package.handle(), path, signature, rules);
}

} // namespace korvane
