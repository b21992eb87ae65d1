#include "os/linux/linux_autostart.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "log_categories.h"
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {
namespace os {

namespace {

QString entryPath(const QString& name)
{
    return LinuxAutostart::directory() + QLatin1Char('/') + name + QStringLiteral(".desktop");
}

} // namespace

QString LinuxAutostart::directory()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart");
}

QString LinuxAutostart::execValue(const QString& programPath)
{
    QString quoted;
    for (const QChar c : programPath) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QString();
        // Inside double quotes these four characters need a backslash; a literal percent sign
        // is doubled so it is not read as a field code.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
        if (c == QLatin1Char('%'))
            quoted += c;
    }
    // The string escape of the entry file applies before the quoting, so backslashes double.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool LinuxAutostart::exists(const QString& name)
{
    struct stat status;
    return ::lstat(QFile::encodeName(entryPath(name)).constData(), &status) == 0 &&
           S_ISREG(status.st_mode);
}

bool LinuxAutostart::write(const QString& name, const QString& programPath)
{
    const QString exec = execValue(programPath);
    if (exec.isEmpty()) {
        qCWarning(lcPlatform)
            << "Start-up entry refused: the program path holds control characters";
        return false;
    }
    if (!QDir().mkpath(directory()))
        return false;
    QTemporaryFile file(directory() + QLatin1Char('/') + name + QStringLiteral(".XXXXXX"));
    if (!file.open())
        return false;
    const QString text =
        QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n").arg(name, exec);
    if (file.write(text.toUtf8()) < 0 || !file.flush())
        return false;
    // Renaming over the entry replaces whatever sits at its path, a planted link included,
    // without ever writing to what such a link points at.
    if (::rename(QFile::encodeName(file.fileName()).constData(),
                 QFile::encodeName(entryPath(name)).constData()) != 0)
        return false;
    file.setAutoRemove(false);
    return true;
}

bool LinuxAutostart::remove(const QString& name)
{
    // unlink removes a link itself, never what it points at.
    return ::unlink(QFile::encodeName(entryPath(name)).constData()) == 0 || errno == ENOENT;
}

} // namespace os
} // namespace korvane
