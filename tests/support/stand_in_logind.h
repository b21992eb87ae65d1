#pragma once

// A stand-in for logind's sleep announcements on a private bus of the test's own: a
// dbus-daemon with the session configuration, and a process (the test program itself, run with
// KORVANE_STAND_IN_LOGIND=1 and the test function that calls serve()) that owns
// org.freedesktop.login1, hands out "delay" inhibitor descriptors and emits PrepareForSleep when
// told to.

#include <QDBusConnection>
#include <QProcess>
#include <QString>

namespace korvane::test {

class StandInLogind
{
public:
    StandInLogind() = default;
    ~StandInLogind();
    StandInLogind(const StandInLogind&) = delete;
    StandInLogind& operator=(const StandInLogind&) = delete;

    /// Starts the bus and the stand-in and waits until its name is on the bus.
    bool start();
    QString error() const { return lastError; }
    /// A connection to the private bus, as the program under test would use the system bus.
    QDBusConnection bus() const;
    /// Has the stand-in emit PrepareForSleep(`start`); false when it could not be asked.
    bool announce(bool start);
    /// Waits up to 5 s until exactly `count` inhibitor descriptors are still held open.
    bool waitForInhibitors(int count);

    /// The stand-in's own side: serves on the bus named in the environment until killed.
    static bool serve();

private:
    int inhibitors();

    QProcess daemon;
    QProcess standIn;
    QString address;
    QString lastError;
};

} // namespace korvane::test
