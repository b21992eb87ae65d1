#pragma once

#include "os/firewall.h"

#include <QByteArray>

#include <memory>

namespace korvane {
namespace os {

/// The firewall as one nftables table of ours, `inet korvane`, replaced whole in one
/// transaction (the table is flushed and filled in the same batch). The table names the state
/// it was laid for, so a later process, or a restarted helper, knows what is in force. No
/// other table is read for decisions or changed, and no link is brought down.
class NftContext;

class LinuxFirewall : public Firewall
{
public:
    LinuxFirewall();
    ~LinuxFirewall() override;

    FirewallResult apply(const FirewallPolicy& policy) override;
    FirewallResult reset() override;

    /// The transaction that puts `policy` in force.
    static QByteArray ruleset(const FirewallPolicy& policy);
    /// The table's name, "inet korvane".
    static QByteArray table();

private:
    /// Made once: a context of its own per pass would cost more than the pass.
    std::unique_ptr<NftContext> m_nft;
    /// Whether the tables of earlier versions were looked for.
    bool m_earlierTablesGone = false;
};

} // namespace os
} // namespace korvane
