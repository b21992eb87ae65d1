/*
 * Lets a root copy started by pkexec work with the requesting user's settings and files. adopt
 * checks that the effective uid is 0, reads PKEXEC_UID and looks up that user's home. It points
 * the XDG config and data folders there and stores the uid and gid in file-scope state. isOther
 * and fileOwner read that state. ActingAsInvokingUser switches the calling thread's file-system
 * uid and gid to the stored user for its lifetime and restores them on destruction. The stored
 * values are written only by adopt, which the rest relies on having run first.
 */
#include "os/linux/invoking_user.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <cstdlib>
#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>
#include <vector>

namespace korvane {
namespace os {

namespace {

const char INVOKER_VARIABLE[] = "PKEXEC_UID";

// Written only by adopt; until it succeeds, the process acts for its own user.
bool g_other = false;
uid_t g_uid = 0;
gid_t g_gid = 0;

/// A uid written as plain decimal digits, and nothing else.
bool parseUid(const QByteArray& text, uid_t& uid)
{
    // A 32-bit uid has at most 10 digits (4294967295); signs, spaces and hex are refused by the
    // loop below.
    if (text.isEmpty() || text.size() > 10)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    // The all-ones value is refused because the set*id calls read it as "leave unchanged".
    if (!ok || value >= static_cast<qulonglong>(static_cast<uid_t>(-1)))
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

} // namespace

bool InvokingUser::adopt()
{
    if (::geteuid() != 0 || !qEnvironmentVariableIsSet(INVOKER_VARIABLE))
        return false;
    uid_t uid = 0;
    if (!parseUid(qgetenv(INVOKER_VARIABLE), uid)) {
        qWarning() << "Ignoring an unreadable" << INVOKER_VARIABLE;
        return false;
    }
    // Root asking for root needs no switch.
    if (uid == 0)
        return false;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A failed lookup, a missing user, or a home that is not absolute all leave the process on its
    // own settings; a name that overflows the 16 KiB buffer also fails here.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/') {
        qWarning() << "The user" << uid << "who asked for elevation has no home folder; this copy"
                   << "keeps its own settings";
        return false;
    }
    // cleanPath removes doubled or trailing slashes before the folder names are appended.
    const QString home = QDir::cleanPath(QFile::decodeName(found->pw_dir));
    // The same folders an unelevated copy of that user uses by default.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
    g_uid = uid;
    g_gid = found->pw_gid;
    g_other = true;
    qInfo() << "Elevated for the user" << uid << "- keeping that user's settings in" << home;
    return true;
}

bool InvokingUser::isOther()
{
    return g_other;
}

uid_t InvokingUser::fileOwner()
{
    // The process's own effective uid when adopt did not succeed.
    return g_other ? g_uid : ::geteuid();
}

// The old ids are saved so the destructor can restore them in reverse order.
ActingAsInvokingUser::ActingAsInvokingUser()
{
    if (!g_other)
        return;
    m_previousGid = static_cast<gid_t>(::setfsgid(g_gid));
    m_previousUid = static_cast<uid_t>(::setfsuid(g_uid));
    m_switched = true;
    // setfsuid reports the previous value, never a failure: read the current one back.
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != g_uid)
        qWarning() << "Could not act as the user" << g_uid << "for the user's files";
}

// Restores uid first, then gid, undoing the constructor's switch.
ActingAsInvokingUser::~ActingAsInvokingUser()
{
    if (!m_switched)
        return;
    ::setfsuid(m_previousUid);
    ::setfsgid(m_previousGid);
}

} // namespace os
} // namespace korvane
