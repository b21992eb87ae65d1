#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace korvane {
namespace test {

/// A fresh folder for the current user's configuration, data and cache (XDG_CONFIG_HOME,
/// XDG_DATA_HOME and XDG_CACHE_HOME) of this process. Make it before the first QSettings is used:
/// Qt fixes the store's folder then.
class TemporaryUserDirs
{
public:
    TemporaryUserDirs();

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString configHome() const { return m_dir.filePath(QStringLiteral("config")); }
    QString dataHome() const { return m_dir.filePath(QStringLiteral("data")); }
    QString cacheHome() const { return m_dir.filePath(QStringLiteral("cache")); }
    /// The settings store of organisation and application "KORVANE".
    QString settingsFile() const;
    /// Where the token's key is kept.
    QString keyFolder() const;
    /// The environment of a child process that uses these folders.
    QProcessEnvironment environment() const;
    /// Removes every file the program wrote, so the next test starts from nothing; with
    /// Cache::Keep its cache stays, as it does between two starts of the program.
    enum class Cache
    {
        Remove,
        Keep
    };
    void clear(Cache cache = Cache::Remove);

private:
    QTemporaryDir m_dir;
};

} // namespace test
} // namespace korvane
