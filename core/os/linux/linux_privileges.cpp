/*
 * Checks for the right to manage the network and starts an elevated copy of the program through
 * pkexec. isAdministrator reads this process's effective capabilities. runElevatedCopy builds
 * pkexec's argument list; when the display variables pass displayVariables' checks, it runs
 * /usr/bin/env before the program so they reach the copy. It then waits for pkexec to end. It
 * returns false if pkexec could not start, ended by a signal, or reported a dismissed or refused
 * authorisation.
 */
#include "os/linux/linux_privileges.h"

#include "log_categories.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace korvane {
namespace os {

namespace {

/// pkexec's exit codes when the user dismissed the dialog or was not authorised.
const int pkexecDismissed = 126;
const int pkexecNotAuthorised = 127;

/// Sets the display variables for the elevated copy; an absolute path, as everything pkexec runs.
const char ENV_PROGRAM[] = "/usr/bin/env";
// Values longer than this many characters are not handed on.
const int VARIABLE_LENGTH_LIMIT = 4096;

// Rejects any C0 control character or DEL, so a value cannot carry a newline or escape into the
// copy's environment.
bool hasControlCharacters(const QString& value)
{
    for (const QChar c : value)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

bool isAbsolutePath(const QString& value)
{
    return value.startsWith(QLatin1Char('/'));
}

/// An X display: an optional host or socket path, a colon, the display number and an optional
/// screen.
bool isXDisplay(const QString& value)
{
    // Accepts values such as ":0", ":1.0" or "host:10.0"; a value with no colon or no display
    // number fails.
    static const QRegularExpression pattern(
        QStringLiteral("^[A-Za-z0-9._/\\-]*:[0-9]+(\\.[0-9]+)?$"));
    return pattern.match(value).hasMatch();
}

/// A Wayland socket: a name in the runtime folder, or an absolute path.
bool isWaylandDisplay(const QString& value)
{
    if (isAbsolutePath(value))
        return true;
    // "wayland-0" passes; "a/b", "." and ".." fail, as a relative path could point outside the
    // runtime folder.
    return !value.contains(QLatin1Char('/')) && value != QLatin1String(".") &&
           value != QLatin1String("..");
}

} // namespace

LinuxPrivileges::LinuxPrivileges(const QString& pkexec, const QString& program)
    : m_pkexec(pkexec), m_program(program)
{
}

bool LinuxPrivileges::isAdministrator()
{
    // Version 3 takes two 32-bit data words, and pid 0 means the calling thread.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // CAP_TO_INDEX picks the word that holds the capability and CAP_TO_MASK its bit; a failed
    // capget counts as no right.
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

QStringList LinuxPrivileges::displayVariables(const QProcessEnvironment& environment)
{
    struct Check
    {
        const char* name;
        bool (*wellFormed)(const QString&);
    };
    // Variables come out in this order; each is checked by the function paired with it.
    static const Check checks[] = {{"DISPLAY", isXDisplay},
                                   {"XAUTHORITY", isAbsolutePath},
                                   {"WAYLAND_DISPLAY", isWaylandDisplay},
                                   {"XDG_RUNTIME_DIR", isAbsolutePath}};
    QStringList variables;
    for (const Check& check : checks) {
        const QString name = QString::fromLatin1(check.name);
        if (!environment.contains(name))
            continue;
        const QString value = environment.value(name);
        // DISPLAY=":0" passes every check and becomes "DISPLAY=:0"; an empty or malformed value is
        // skipped with a warning, and the others still go through.
        if (value.isEmpty() || value.size() > VARIABLE_LENGTH_LIMIT ||
            hasControlCharacters(value) || !check.wellFormed(value)) {
            qWarning() << "Not handing" << name << "to the elevated copy: malformed";
            continue;
        }
        variables << name + QLatin1Char('=') + value;
    }
    return variables;
}

bool LinuxPrivileges::runElevatedCopy()
{
    // With no program given, the running executable's resolved path is used; if it cannot be read,
    // nothing is started.
    const QString program =
        m_program.isEmpty() ? QFile::symLinkTarget(QStringLiteral("/proc/self/exe")) : m_program;
    if (program.isEmpty())
        return false;
    // The resulting list reads, for example, "pkexec /usr/bin/env DISPLAY=:0 <program>", or
    // "pkexec <program>" with no display variables.
    QList<QByteArray> arguments{QFile::encodeName(m_pkexec)};
    const QStringList display = displayVariables(QProcessEnvironment::systemEnvironment());
    // env would read a path holding "=" as one more variable.
    if (!display.isEmpty() && program.contains(QLatin1Char('='))) {
        qWarning() << "The elevated copy gets no display: its path holds '='";
    } else if (!display.isEmpty()) {
        arguments << QByteArray(ENV_PROGRAM);
        for (const QString& variable : display)
            arguments << QFile::encodeName(variable);
    }
    arguments << QFile::encodeName(program);
    std::vector<char*> argv;
    // argv points into the QByteArrays held by arguments, which must stay alive and unchanged
    // until posix_spawn returns.
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // argv[0] serves as the path to run, with no PATH search, so m_pkexec must be a path; this
    // process's environment is passed on unchanged.
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        qCDebug(lcPlatform) << "Could not start" << m_pkexec;
        return false;
    }
    int status = 0;
    // Waits again if a signal interrupts the wait; any other error is reported as failure.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    if (!WIFEXITED(status))
        return false;
    const int code = WEXITSTATUS(status);
    // Every other exit code counts as success, including a nonzero code from the program itself:
    // code 1 gives true, 126 gives false.
    return code != pkexecDismissed && code != pkexecNotAuthorised;
}

} // namespace os
} // namespace korvane
