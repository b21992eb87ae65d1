#pragma once

#include "os/firewall.h"

#include <QString>

#include <optional>

namespace korvane::helper {

/// The policy that must hold while no tunnel is up (lockdown, a cut), kept in the helper's state
/// folder so that it outlives the program, the helper and a reboot. Written whole and renamed
/// into place, so a crash leaves the old policy or the new one, never a part.
class FirewallStore
{
public:
    explicit FirewallStore(QString path);

    /// The store in the helper's state folder (`KORVANE_STATE_DIR`, else /var/lib/korvane).
    static QString defaultPath();
    /// What of `policy` holds without a tunnel: its cut, lockdown and local-network sharing.
    static os::FirewallPolicy resting(const os::FirewallPolicy& policy);

    /// Keeps `policy`'s resting form; an open one removes the store. False (with `error`) when
    /// it could not be written.
    bool save(const os::FirewallPolicy& policy, QString& error);
    /// The stored policy; none when nothing is stored. A store that cannot be read blocks as
    /// lockdown does (`error` tells why): a damaged file never opens the network.
    std::optional<os::FirewallPolicy> load(QString& error) const;
    bool clear(QString& error);

private:
    QString m_path;
};

} // namespace korvane::helper
