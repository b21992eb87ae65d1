#pragma once

#include <sys/types.h>

namespace korvane {
namespace os {

/// The desktop user this process works for: normally its own user; in the copy that pkexec
/// started as root, the user who asked for it (PKEXEC_UID), whose settings and data that copy
/// keeps so that both copies share one sign-in, language and set of choices.
class InvokingUser
{
public:
    /// In a root process started by pkexec for another user, points the settings and data folders
    /// (XDG_CONFIG_HOME, XDG_DATA_HOME) at that user's home and acts for that user from then on;
    /// elsewhere changes nothing. Call first thing in main, before any settings are read and
    /// before any thread starts. Returns whether the process now acts for another user.
    static bool adopt();
    /// Whether this process acts for another user than its own.
    static bool isOther();
    /// The user who owns this process's settings and data: the invoking user, or the process's.
    static uid_t fileOwner();
};

/// While alive, the file operations of the calling thread act as the invoking user: what they
/// create belongs to that user, and they reach only what that user may reach (a link planted in
/// the user's folders cannot lead them elsewhere). Does nothing in a process that works for its
/// own user.
class ActingAsInvokingUser
{
public:
    ActingAsInvokingUser();
    ~ActingAsInvokingUser();
    ActingAsInvokingUser(const ActingAsInvokingUser&) = delete;
    ActingAsInvokingUser& operator=(const ActingAsInvokingUser&) = delete;

private:
    bool m_switched = false;
    uid_t m_previousUid = 0;
    gid_t m_previousGid = 0;
};

} // namespace os
} // namespace korvane
