#pragma once

// The program as a desktop runs it: korvane-helper as root on the run's private system bus, with
// the real polkitd deciding (tools/sysbus), and the program as one of the bus's test users, in
// folders of that user's own. Tests that use it run under `tools/sysbus/sysbus run`.

#include "shared_types.h"
#include "support/netns_fixture.h"
#include "support/program_run.h"
#include "support/temporary_user_dirs.h"
#include "support/tied_process.h"

#include <QFlags>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace korvane::test {

class HelperSession
{
public:
    /// Make it before the test's first use of the settings: its sign-in folders are this
    /// process's (TemporaryUserDirs).
    HelperSession();
    ~HelperSession();
    HelperSession(const HelperSession&) = delete;
    HelperSession& operator=(const HelperSession&) = delete;

    /// Why the private bus cannot run here; empty when it can.
    static QString unavailableReason();
    /// Why the helper cannot be tested in the lab here: no private bus, or no lab with its IKEv2
    /// responder (tests/support/run_in_network_lab.sh); empty when it can.
    static QString labUnavailableReason();
    /// The user the bus's rules allow (the active local user), and one they deny.
    static QString allowedUid();
    static QString deniedUid();

    bool isValid() const;

    /// Starts korvane-helper as root with its records in a folder of this session (kept across
    /// its starts), and waits for its name on the bus. The helper ends with the test.
    bool startHelper();
    /// Lets the bus start korvane-helper when it is called with no helper on it, as the bus of
    /// a desktop does: as root, in this process's network and mount namespaces (the lab's
    /// client, never the machine's), with the records of startHelper() and the lab's folders.
    bool enableActivation();
    /// SIGTERM, as the bus would end it; SIGKILL when it does not end within its bound. A helper
    /// the bus started goes the same way.
    void stopHelper();
    /// SIGKILL to the helper on the bus (the one startHelper() started, or one the bus started);
    /// true when it ended.
    bool killHelper();
    /// The helper on the bus; 0 when there is none.
    qint64 helperPid() const;

    /// Signs in afresh (a run may rotate the token, and the service then forgets the old one)
    /// and saves the sign-in with these choices in this process's folders; the token is kept.
    bool saveSignIn(bool autoConnection, QFlags<ProtocolType> protocols, bool killSwitch = false);
    /// The saved sign-in's token.
    QString token() const { return signInToken; }
    /// The folder of the helper's own charon.
    QString helperCharonFolder() const { return helperState.path() + QStringLiteral("/charon"); }

    /// A fresh home for `uid` with a copy of this process's settings and data (the saved
    /// sign-in), a runtime folder and the service's certificate authority, all owned by the
    /// user; the programs started after it use it. This process keeps its own folders.
    bool prepareUser(const QString& uid);
    QString userHome() const;
    /// The environment of the programs started as the prepared user: its folders and the
    /// service's certificate authority.
    QProcessEnvironment userEnvironment() const { return userEnv; }
    /// The command prefix that runs what follows as `uid`, without groups, killed when its
    /// starter dies.
    static QStringList asUser(const QString& uid);
    /// Lets `uid` use a folder of the test's (a display's cookie folder).
    static bool giveTo(const QString& path, const QString& uid);

    /// Starts the program as `uid`, tied to the test; false when it could not start or runs as
    /// root all the same. No interface process of a lab test runs as root.
    bool startAs(ProgramRun& program, const QString& uid);

private:
    /// Sends `signal` to a process this one did not start and waits until it has gone.
    static bool endProcess(qint64 pid, int signal);

    TemporaryUserDirs signIn;
    QString labCa;
    QString signInToken;
    std::unique_ptr<QTemporaryDir> home;
    /// The program's environment in the user's home.
    QProcessEnvironment userEnv;
    std::unique_ptr<TiedProcess> helper;
    /// The helper's records, kept across its starts.
    QTemporaryDir helperState{QStringLiteral("/tmp/korvane-helper-state.XXXXXX")};
};

} // namespace korvane::test

/// Skips the test with the reason when the helper cannot be tested in the lab here; fails instead
/// when KORVANE_REQUIRE_E2E=1.
#define KORVANE_REQUIRE_HELPER_LAB()                                                               \
    KORVANE_SKIP_FOR(korvane::test::HelperSession::labUnavailableReason())
