#pragma once

// A lab test's inner run as the unprivileged user: the root outer run keeps korvane-helper, the
// lab and the root errands; the inner run drives the program's objects as a desktop user's
// program does, every privileged act through the helper.

#include "support/helper_session.h"

#include <QString>

namespace korvane::test {

/// Runs this test executable's current test function (with its data row) as `uid`, in the home
/// the session prepared for it and with the lab this process runs in, answering its root errands
/// meanwhile (RootErrands). Screenshots it saves land in the build's screenshot folder. Returns
/// why it failed, empty when it passed; the inner run's output goes to standard error.
QString runCurrentTestAs(const HelperSession& session, const QString& uid, const char* testClass,
                         int timeoutMs);

/// The outer run whole: starts the helper and runs the current test function as the allowed
/// user. Returns why it failed, empty when it passed.
QString runCurrentTestAsUser(const char* testClass, int timeoutMs);

/// In the inner run: this process is not root, and the program's objects act through the
/// helper, which authorizes this user.
bool runsAsUserThroughHelper();

} // namespace korvane::test

/// The outer run of a test function whose work runs as the unprivileged user: skips when the
/// helper cannot be tested in the lab here (fails instead where KORVANE_REQUIRE_E2E=1), else runs
/// the current test row as the user and gives its verdict.
#define KORVANE_RUN_AS_USER(timeoutMs)                                                             \
    do {                                                                                           \
        KORVANE_REQUIRE_HELPER_LAB();                                                              \
        const QString korvaneFailure =                                                             \
            korvane::test::runCurrentTestAsUser(metaObject()->className(), timeoutMs);             \
        QVERIFY2(korvaneFailure.isEmpty(), qPrintable(korvaneFailure));                            \
    } while (false)
