/*
 * In-memory fakes of the os facility interfaces, each keeping its state in public fields that a
 * test sets and then reads. Every fake except FakeTcpTable also derives from Throwing, and each of
 * its overrides calls maybeThrow before touching state, so a set throwing flag makes any operation
 * raise std::runtime_error with nothing changed. FakeRoutes keeps one route per destination and
 * prefix, FakeNetworkSwitch flips between cut and restored, and FakeDialUp records every connect
 * call in order.
 */
#pragma once

// In-memory stand-ins for the platform's system facilities. Each can be told to throw, so the
// platform's catch-all wrappers can be driven from every operation.

#include "os/autostart.h"
#include "os/dial_up.h"
#include "os/network_switch.h"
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
    // The comma operator runs maybeThrow first and yields the second value; the same pattern is
    // used by the other one-line overrides below.
    bool exists(const QString& name) override { return maybeThrow(), entries.contains(name); }
    bool write(const QString& name, const QString& programPath) override
    {
        maybeThrow();
        entries[name] = programPath;
        return true;
    }
    // remove reports success even when no entry of that name existed.
    bool remove(const QString& name) override { return maybeThrow(), entries.remove(name), true; }
};

struct FakePrivileges : os::Privileges, Throwing
{
    bool administrator = true;
    bool isAdministrator() override { return maybeThrow(), administrator; }
    // After the throw check, an elevated copy is never started in this fake.
    bool runElevatedCopy() override { return maybeThrow(), false; }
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
        // out is filled with the adapters even when adaptersCode is set to a failure code.
        return adaptersCode;
    }
    // Listing routes always returns 0 once the throw check has passed.
    int listRoutes(QVector<os::RouteRow>& out) override { return maybeThrow(), out = table, 0; }
    int addRoute(const os::RouteRow& row) override
    {
        maybeThrow();
        // The failing list is checked before the duplicate check and is keyed by destination text
        // alone, so its code wins for every prefix length, even for a route already in the table.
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
        // removeAll compares whole rows with RouteRow equality, so a row that differs in any
        // compared field is not found; every equal copy is removed.
        return table.removeAll(row) > 0 ? os::RouteOk : os::RouteNotFound;
    }
};

struct FakeNetworkSwitch : os::NetworkSwitch, Throwing
{
    bool cutInPlace = false;
    /// When set, the next pass answers this instead of acting.
    bool scripted = false;
    os::SwitchResult scriptedResult;

    os::SwitchResult cut() override { return pass(false); }
    os::SwitchResult restore() override { return pass(true); }
    bool isCut() override { return maybeThrow(), cutInPlace; }

private:
    os::SwitchResult pass(bool restoring)
    {
        maybeThrow();
        // A scripted pass returns scriptedResult and leaves cutInPlace untouched.
        if (scripted)
            return scriptedResult;
        os::SwitchResult result;
        // Done only when the state actually changes: cut while not cut gives false == false, so
        // Done; a second cut gives true != false, so NothingToDo; restore while cut gives true ==
        // true, so Done.
        result.outcome =
            cutInPlace == restoring ? os::SwitchResult::Done : os::SwitchResult::NothingToDo;
        // After any unscripted pass, cutInPlace matches the request, whether or not it changed.
        cutInPlace = !restoring;
        return result;
    }
};

struct FakeDialUp : os::DialUp, Throwing
{
    struct Call
    {
        Kind kind;
        QString host, user, password, sharedKey;
        bool notAdmin;
    };
    QVector<Call> calls;
    int disconnects = 0;
    QSet<int> supported;

    // supported holds kinds as plain ints, so a test fills it with int(kind).
    bool supports(Kind kind) override { return maybeThrow(), supported.contains(kind); }
    OperationResult disconnect() override { return maybeThrow(), ++disconnects, OperationResult(); }
    OperationResult connect(Kind kind, const QString& host, const QString& user,
                            const QString& password, const QString& sharedKey,
                            bool notAdmin) override
    {
        maybeThrow();
        // Each call is appended in order with all of its arguments, password and shared key
        // included, and always succeeds.
        calls.append({kind, host, user, password, sharedKey, notAdmin});
        return OperationResult();
    }
};

struct FakeTcpTable : os::TcpTable
{
    QVector<os::TcpRow> rows;
    int code = 0;
    // rows are copied out even when code signals a failure; this fake has no throw switch.
    int read(QVector<os::TcpRow>& out) override { return out = rows, code; }
};

} // namespace test
} // namespace korvane
