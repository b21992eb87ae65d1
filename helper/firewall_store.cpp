/*
 * Keeps the firewall policy that must hold without a tunnel as a small JSON record, and reads it
 * back in a way that fails closed. save reduces a policy to its resting form and deletes the file
 * when that form is open. Otherwise it writes state, lockdown and allowLan through a QSaveFile
 * that is flushed and fsynced before the commit. load returns nothing when no file exists. It
 * returns a lockdown policy when the file cannot be opened, is too large or has a missing or
 * mistyped field, and otherwise the resting form of what it read.
 */
#include "firewall_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <unistd.h>

namespace korvane::helper {

namespace {

/// The store is a few bytes; anything much larger is not ours.
constexpr qint64 MAX_STORE_BYTES = 4096;

// A default policy with lockdown set: load returns this for any store it cannot trust, so a broken
// file blocks instead of opening the network.
os::FirewallPolicy damaged()
{
    os::FirewallPolicy policy;
    policy.lockdown = true;
    return policy;
}

} // namespace

FirewallStore::FirewallStore(QString path) : m_path(std::move(path)) {}

QString FirewallStore::defaultPath()
{
    const QString folder = qEnvironmentVariable("KORVANE_STATE_DIR");
    return (folder.isEmpty() ? QStringLiteral("/var/lib/korvane") : folder) +
           QStringLiteral("/firewall.json");
}

os::FirewallPolicy FirewallStore::resting(const os::FirewallPolicy& policy)
{
    os::FirewallPolicy rest;
    // A cut is kept as a cut, and every other state, Connected included, rests as Disconnected.
    // For example, Connected with lockdown on is stored as Disconnected with lockdown on.
    rest.state =
        policy.state == os::TunnelState::Cut ? os::TunnelState::Cut : os::TunnelState::Disconnected;
    rest.lockdown = policy.lockdown;
    rest.allowLan = policy.allowLan;
    return rest;
}

bool FirewallStore::save(const os::FirewallPolicy& policy, QString& error)
{
    const os::FirewallPolicy rest = resting(policy);
    // An open resting policy leaves nothing to keep, so the file is removed instead of written.
    if (rest.isOpen())
        return clear(error);
    if (!QDir().mkpath(QFileInfo(m_path).absolutePath())) {
        error = QStringLiteral("the state folder cannot be made");
        return false;
    }
    QJsonObject record;
    record.insert(QStringLiteral("state"), int(rest.state));
    record.insert(QStringLiteral("lockdown"), rest.lockdown);
    record.insert(QStringLiteral("allowLan"), rest.allowLan);
    QSaveFile file(m_path);
    // Root's alone, as the folder is: whether the machine is locked down is no one else's.
    if (!file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        error = file.errorString();
        return false;
    }
    file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
    // On the disk before the rename: a power cut must not leave an empty store.
    if (!file.flush() || ::fsync(file.handle()) != 0 || !file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

std::optional<os::FirewallPolicy> FirewallStore::load(QString& error) const
{
    QFile file(m_path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return damaged();
    }
    // At most one byte past the limit is read, so an oversized file shows up as text.size()
    // exceeding MAX_STORE_BYTES without the whole file being read.
    const QByteArray text = file.read(MAX_STORE_BYTES + 1);
    const QJsonObject record = QJsonDocument::fromJson(text).object();
    const std::optional<os::TunnelState> state =
        os::tunnelState(record.value(QStringLiteral("state")).toInt(-1));
    if (text.size() > MAX_STORE_BYTES || !state ||
        !record.value(QStringLiteral("lockdown")).isBool() ||
        !record.value(QStringLiteral("allowLan")).isBool()) {
        error = QStringLiteral("the stored firewall policy is damaged");
        return damaged();
    }
    os::FirewallPolicy policy;
    policy.state = *state;
    policy.lockdown = record.value(QStringLiteral("lockdown")).toBool();
    policy.allowLan = record.value(QStringLiteral("allowLan")).toBool();
    // Passed through resting again, so a hand-edited Connected state comes back as Disconnected.
    return resting(policy);
}

bool FirewallStore::clear(QString& error)
{
    QFile file(m_path);
    // A missing file counts as cleared; only a failed removal of an existing file reports an
    // error.
    if (!file.exists() || file.remove())
        return true;
    error = file.errorString();
    return false;
}

} // namespace korvane::helper
