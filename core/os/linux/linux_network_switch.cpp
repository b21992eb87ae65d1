/*
 * Puts a full cut in place as its own nftables table and lifts it by deleting that table. cut
 * loads a fixed ruleset in which every hook drops by default and only loopback passes, and it
 * leaves an existing table as it is. restore deletes the table, and isCut reports whether the
 * table exists.
 */
#include "os/linux/linux_network_switch.h"

#include "os/linux/nft_context.h"

#include <QDebug>

namespace korvane {
namespace os {

namespace {

const QByteArray tableName = QByteArrayLiteral("inet korvane_killswitch");

/// Re-creating the table in the same transaction makes the load all-or-nothing.
const char cutRuleset[] = "add table inet korvane_killswitch\n"
                          "delete table inet korvane_killswitch\n"
                          "table inet korvane_killswitch {\n"
                          "  chain input {\n"
                          "    type filter hook input priority filter - 10; policy drop;\n"
                          "    iif \"lo\" accept\n"
                          "  }\n"
                          "  chain forward {\n"
                          "    type filter hook forward priority filter - 10; policy drop;\n"
                          "  }\n"
                          "  chain output {\n"
                          "    type filter hook output priority filter - 10; policy drop;\n"
                          "    oif \"lo\" accept\n"
                          "  }\n"
                          "}\n";

} // namespace

// If the table is already there, cut reports NothingToDo and reloads nothing, so a table changed
// by hand stays as it is.
SwitchResult LinuxNetworkSwitch::cut()
{
    NftContext nft;
    if (!nft.isOpen())
        return NftContext::unavailable();
    QString error;
    if (nft.hasTable(tableName, error))
        return NftContext::result(SwitchResult::NothingToDo);
    // hasTable returning false with an error means the lookup failed, not that the table is
    // absent, so nothing is loaded.
    if (!error.isEmpty())
        return NftContext::result(SwitchResult::Failed, error);
    QByteArray output;
    // The ruleset opens with add and then delete of the table, so the delete cannot fail when no
    // table exists yet.
    if (!nft.run(cutRuleset, output, error))
        return NftContext::result(SwitchResult::Failed, error);
    return NftContext::result(SwitchResult::Done);
}

SwitchResult LinuxNetworkSwitch::restore()
{
    return NftContext().deleteTable(tableName);
}

bool LinuxNetworkSwitch::isCut()
{
    NftContext nft;
    QString error;
    // An unopenable context reads as not cut, and in that case no warning is logged.
    const bool cut = nft.isOpen() && nft.hasTable(tableName, error);
    if (!error.isEmpty())
        qWarning() << "Network switch state unreadable:" << error;
    return cut;
}

} // namespace os
} // namespace korvane
