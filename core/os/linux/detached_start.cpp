#include "os/detached_start.h"

#include <QFile>

#include <cstring>
#include <spawn.h>
#include <vector>

extern char** environ;

namespace korvane::os {

DetachedStart startDetached(const QString& program, const QStringList& arguments,
                            const QString& workingDirectory)
{
    DetachedStart result;
    QList<QByteArray> words{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        words << QFile::encodeName(argument);
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const QByteArray folder = QFile::encodeName(workingDirectory);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A session of its own: it does not end with the terminal or the process group that started
    // it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    int error =
        folder.isEmpty() ? 0 : posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
    pid_t child = 0;
    // The C library reports a failed execution (or change of folder) in the child as the call's
    // own error, so the reason is the system's and not a guess.
    if (error == 0)
        error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        result.reason = QString::fromLocal8Bit(std::strerror(error));
        return result;
    }
    result.started = true;
    result.pid = child;
    return result;
}

} // namespace korvane::os
