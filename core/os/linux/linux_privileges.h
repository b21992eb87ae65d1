#pragma once

#include "os/privileges.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace korvane {
namespace os {

/// Rights as CAP_NET_ADMIN in the effective set; elevation through pkexec on this program.
class LinuxPrivileges : public Privileges
{
public:
    /// `pkexec` and `program` are absolute paths; an empty `program` means this process's own.
    explicit LinuxPrivileges(const QString& pkexec = QStringLiteral("/usr/bin/pkexec"),
                             const QString& program = QString());

    bool isAdministrator() override;
    /// Runs pkexec on the program and waits for the elevated copy to end; exit codes 126 and 127
    /// mean pkexec declined. pkexec clears the environment, so the user's display is handed to
    /// the copy explicitly (through env).
    bool runElevatedCopy() override;

    /// "NAME=value" for each display variable of the environment (DISPLAY, XAUTHORITY,
    /// WAYLAND_DISPLAY, XDG_RUNTIME_DIR) that is set and well-formed; a malformed one is left out.
    static QStringList displayVariables(const QProcessEnvironment& environment);

private:
    QString m_pkexec;
    QString m_program;
};

} // namespace os
} // namespace korvane
