#pragma once

// A lab test's inner run as the unprivileged user: the root outer run keeps the helper, the lab
// and the root errands; the inner run drives the program as a desktop user does.

#include "support/helper_session.h"

#include <QString>

namespace korvane::test {

/// Runs this test executable's current test function (with its data row) as `uid`, in the home
/// the session prepared for it and with the lab this process runs in, answering its root errands
/// meanwhile (RootErrands). Returns why it failed, empty when it passed; the inner run's output
/// goes to standard error.
QString runCurrentTestAs(const HelperSession& session, const QString& uid, const char* testClass,
                         int timeoutMs);

} // namespace korvane::test
