/*
 * Points this process's XDG configuration, data and cache variables at three subfolders of one
 * temporary folder, derives the program's settings file and key folder from them, hands the same
 * three to child processes, and empties them between tests.
 */
#include "temporary_user_dirs.h"

#include <QDir>

namespace korvane {
namespace test {

TemporaryUserDirs::TemporaryUserDirs()
{
    // Only the variables are set here; the subfolders are not created.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome()));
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
    env.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHome());
    return env;
}

void TemporaryUserDirs::clear(Cache cache)
{
    // removeRecursively deletes the folders themselves along with their contents.
    QDir(configHome()).removeRecursively();
    QDir(dataHome()).removeRecursively();
    if (cache == Cache::Remove)
        QDir(cacheHome()).removeRecursively();
}

} // namespace test
} // namespace korvane
