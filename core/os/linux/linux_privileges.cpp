#include "os/linux/linux_privileges.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace korvane {
namespace os {

namespace {

/// pkexec's exit codes when the user dismissed the dialog or was not authorised.
const int pkexecDismissed = 126;
const int pkexecNotAuthorised = 127;

} // namespace

LinuxPrivileges::LinuxPrivileges(const QString& pkexec, const QString& program)
    : m_pkexec(pkexec), m_program(program)
{
}

bool LinuxPrivileges::isAdministrator()
{
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

bool LinuxPrivileges::runElevatedCopy()
{
    const QString program =
        m_program.isEmpty() ? QFile::symLinkTarget(QStringLiteral("/proc/self/exe")) : m_program;
    if (program.isEmpty())
        return false;
    QByteArray pkexec = QFile::encodeName(m_pkexec);
    QByteArray target = QFile::encodeName(program);
    char* argv[] = {pkexec.data(), target.data(), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, pkexec.constData(), nullptr, nullptr, argv, environ) != 0) {
        qDebug() << "Could not start" << m_pkexec;
        return false;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    if (!WIFEXITED(status))
        return false;
    const int code = WEXITSTATUS(status);
    return code != pkexecDismissed && code != pkexecNotAuthorised;
}

} // namespace os
} // namespace korvane
