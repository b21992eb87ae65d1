#pragma once

// What a connection may change in the namespace this process runs in, and must put back: the
// resolver file, the main routing tables, the routing rules and every nftables table.

#include <QString>

namespace korvane::test {

struct NetworkState
{
    QString resolvConf;
    QString routes;
    QString rules;
    QString nftables;

    /// Read now; a command that does not answer reads as a marker text, never as empty.
    static NetworkState now();
    /// All of it, for comparing and for a failure's message.
    QString text() const;
};

} // namespace korvane::test
