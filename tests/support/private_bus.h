#pragma once

#include "tied_process.h"

#include <QString>

namespace korvane::test {

/// A dbus-daemon of the test's own (a session bus's configuration), standing in for the system
/// bus or for a service's; it ends with the test, an aborted one included.
class PrivateBus
{
public:
    /// Starts the daemon and returns its address; empty when it did not start or gave none.
    QString start();
    /// Whether the daemon started at all: false when dbus-daemon is not installed.
    bool started() const { return m_started; }
    void stop();

private:
    TiedProcess m_daemon;
    bool m_started = false;
};

} // namespace korvane::test
