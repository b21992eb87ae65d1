#pragma once

// The few acts a lab test's unprivileged inner run needs done as root (breaking and restoring the
// lab's servers, reading what a connection left in nftables), asked for through a socket pair it
// inherits from its root outer run. Only an errand's name from a fixed list passes one way and
// ok or failed with a text the other: no command, path or argument crosses.

#include "support/lab_fixture.h"

#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <memory>

namespace korvane::test {

enum class RootErrand
{
    BreakServers,
    RestoreServers,
    NetworkLeftovers
};

/// An errand's outcome: whether it was done, and its text (the leftovers, one a line; or why it
/// failed).
struct ErrandAnswer
{
    bool ok = false;
    QString text;
};

/// The root side: answers the errands of one inner run, from the event loop.
class RootErrandServer
{
public:
    explicit RootErrandServer(const LabEnv& lab);
    ~RootErrandServer();
    RootErrandServer(const RootErrandServer&) = delete;
    RootErrandServer& operator=(const RootErrandServer&) = delete;

    bool isValid() const { return outer >= 0 && inner >= 0; }
    /// What the inner run needs to find its end; its end is inherited by the next process
    /// started, so start the inner run next and call innerStarted() then.
    QProcessEnvironment innerEnvironment() const;
    /// Closes this process's copy of the inner end.
    void innerStarted();

private:
    void serve();
    ErrandAnswer run(const QByteArray& name) const;

    LabEnv lab;
    int outer = -1;
    int inner = -1;
    std::unique_ptr<QSocketNotifier> notifier;
};

/// The inner side.
class RootErrands
{
public:
    /// True in an inner run started by a RootErrandServer.
    static bool available();
    /// Asks for the errand and waits (bounded) for its answer.
    static ErrandAnswer ask(RootErrand errand);
    /// networkLeftovers() as root sees them; a failed errand is one line saying so.
    static QStringList networkLeftovers();
};

} // namespace korvane::test
