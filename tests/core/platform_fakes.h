#pragma once

// In-memory stand-ins for the platform's system facilities. Each can be told to throw, so the
// platform's catch-all wrappers can be driven from every operation.

#include "os/autostart.h"
#include "os/firewall.h"
#include "os/ike_dialer.h"
#include "os/privileges.h"
#include "os/routes.h"
#include "os/tcp_table.h"

#include <QMap>
#include <QSet>
#include <stdexcept>

namespace korvane {
namespace test {

/// Throws from every operation while `throwing` is set.
struct Throwing
{
    bool throwing = false;
    void maybeThrow() const
    {
        if (throwing)
            throw std::runtime_error("facility failed");
    }
};

struct FakeAutostart : os::Autostart, Throwing
{
    QMap<QString, QString> entries;
    bool exists(const QString& name) override { return maybeThrow(), entries.contains(name); }
    bool write(const QString& name, const QString& programPath) override
    {
        maybeThrow();
        entries[name] = programPath;
        return true;
    }
    bool remove(const QString& name) override { return maybeThrow(), entries.remove(name), true; }
};

struct FakePrivileges : os::Privileges, Throwing
{
    bool administrator = true;
    bool isAdministrator() override { return maybeThrow(), administrator; }
};

/// A main routing table with the kernel's rule: one route per destination and prefix.
struct FakeRoutes : os::Routes, Throwing
{
    QVector<os::Adapter> adapters;
    int adaptersCode = os::RouteOk;
    QVector<os::RouteRow> table;
    /// Destinations whose adding fails with the given code.
    QMap<QString, int> failingDestinations;

    int listAdapters(QVector<os::Adapter>& out) override
    {
        maybeThrow();
        out = adapters;
        return adaptersCode;
    }
    int listRoutes(QVector<os::RouteRow>& out) override { return maybeThrow(), out = table, 0; }
    int addRoute(const os::RouteRow& row) override
    {
        maybeThrow();
        if (failingDestinations.contains(row.destination.toString()))
            return failingDestinations.value(row.destination.toString());
        for (const os::RouteRow& present : table) {
            if (present.destination == row.destination && present.prefixLength == row.prefixLength)
                return os::RouteAlreadyExists;
        }
        table.append(row);
        return os::RouteOk;
    }
    int deleteRoute(const os::RouteRow& row) override
    {
        maybeThrow();
        return table.removeAll(row) > 0 ? os::RouteOk : os::RouteNotFound;
    }
};

/// A firewall that keeps the state of the policy in force and every policy put in force.
struct FakeFirewall : os::Firewall, Throwing
{
    /// The state in force; none while no rules are.
    std::optional<os::TunnelState> inForce;
    QVector<os::FirewallPolicy> applied;
    /// When set, the next passes answer this (with the state in force as the previous one)
    /// instead of acting.
    bool scripted = false;
    os::SwitchResult scriptedResult;

    os::FirewallResult apply(const os::FirewallPolicy& policy) override
    {
        maybeThrow();
        os::FirewallResult r;
        r.previous = inForce;
        if (scripted) {
            r.result = scriptedResult;
            return r;
        }
        if (policy.keepInForce && inForce) {
            r.result.outcome = os::SwitchResult::NothingToDo;
            return r;
        }
        applied << policy;
        const std::optional<os::TunnelState> next =
            policy.isOpen() ? std::nullopt : std::optional<os::TunnelState>(policy.state);
        r.result.outcome = next == inForce ? os::SwitchResult::NothingToDo : os::SwitchResult::Done;
        inForce = next;
        return r;
    }
    os::FirewallResult reset() override { return apply(os::FirewallPolicy()); }
};

/// A dialer that keeps entries and connections in memory and logs every call as one line:
/// "write <entry> <kind> <host> <user>", "key <entry> <key>", "dial <entry> <user> <password>",
/// "hangUp <entry>", "delete <entry>". Queries of the connection state are not logged.
struct FakeIkeDialer : os::IIkeDialer, Throwing
{
    QStringList calls;
    QSet<QString> entries;
    QSet<QString> connected;
    /// Operations ("write", "key", "dial", "hangUp", "delete") that fail with the given error.
    QMap<QString, os::DialUpError> failing;
    /// An operation that throws instead.
    QString throwingOperation;

    os::DialUpResult writeEntry(const QString& entryName, os::DialUpKind kind, const QString& host,
                                const QString& user) override
    {
        static const char* const kinds[] = {"Pptp", "L2tp", "IKEv2"};
        const os::DialUpResult r =
            record("write", {entryName, QLatin1String(kinds[int(kind)]), host, user});
        if (r.ok())
            entries.insert(entryName);
        return r;
    }
    os::DialUpResult storeSharedKey(const QString& entryName, const QString& key) override
    {
        return record("key", {entryName, key});
    }
    os::DialUpResult dial(const QString& entryName, const QString& user,
                          const QString& password) override
    {
        const os::DialUpResult r = record("dial", {entryName, user, password});
        if (r.ok())
            connected.insert(entryName);
        return r;
    }
    bool isConnected(const QString& entryName) override
    {
        return maybeThrow(), connected.contains(entryName);
    }
    os::DialUpResult hangUp(const QString& entryName) override
    {
        connected.remove(entryName);
        return record("hangUp", {entryName});
    }
    os::DialUpResult deleteEntry(const QString& entryName) override
    {
        connected.remove(entryName);
        entries.remove(entryName);
        return record("delete", {entryName});
    }

private:
    os::DialUpResult record(const QString& operation, const QStringList& arguments)
    {
        maybeThrow();
        if (operation == throwingOperation)
            throw std::runtime_error("dialer failed");
        calls << (QStringList{operation} + arguments).join(QLatin1Char(' '));
        os::DialUpResult r;
        r.error = failing.value(operation, os::DialUpError::None);
        if (!r.ok())
            r.message = QStringLiteral("%1 refused").arg(operation);
        return r;
    }
};

struct FakeTcpTable : os::TcpTable
{
    QVector<os::TcpRow> rows;
    int code = 0;
    int read(QVector<os::TcpRow>& out) override { return out = rows, code; }
};

} // namespace test
} // namespace korvane
