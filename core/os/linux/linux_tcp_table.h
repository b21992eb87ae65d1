#pragma once

#include "os/tcp_table.h"

#include <QStringList>

namespace korvane {
namespace os {

/// TCP sockets of this process's network namespace from /proc/net/tcp and /proc/net/tcp6.
class LinuxTcpTable : public TcpTable
{
public:
    /// The files to read; the first must exist, the others may be missing (no IPv6).
    explicit LinuxTcpTable(const QStringList& files = {QStringLiteral("/proc/net/tcp"),
                                                       QStringLiteral("/proc/net/tcp6")});

    int read(QVector<TcpRow>& rows) override;

private:
    QStringList m_files;
};

} // namespace os
} // namespace korvane
