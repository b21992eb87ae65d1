#pragma once

#include "os/privileges.h"

#include <QString>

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
    /// mean pkexec declined.
    bool runElevatedCopy() override;

private:
    QString m_pkexec;
    QString m_program;
};

} // namespace os
} // namespace korvane
