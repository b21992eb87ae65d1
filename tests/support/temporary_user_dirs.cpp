#include "temporary_user_dirs.h"

#include <QDir>

namespace korvane {
namespace test {

TemporaryUserDirs::TemporaryUserDirs()
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
}

QString TemporaryUserDirs::settingsFile() const
{
    return configHome() + QStringLiteral("/KORVANE/KORVANE.conf");
}

QString TemporaryUserDirs::keyFolder() const
{
    return dataHome() + QStringLiteral("/KORVANE/keys");
}

QProcessEnvironment TemporaryUserDirs::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome());
    return env;
}

void TemporaryUserDirs::clear()
{
    QDir(configHome()).removeRecursively();
    QDir(dataHome()).removeRecursively();
}

} // namespace test
} // namespace korvane
