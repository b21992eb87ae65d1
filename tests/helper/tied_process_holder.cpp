// Holds a daemon started as a TiedProcess (a `sleep` standing for a bus or a helper), prints its
// pid and waits, bounded, to be killed: the daemon must end with it.

#include "support/tied_process.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

namespace {
constexpr int HOLD_LIMIT_MS = 60000;
constexpr int START_LIMIT_MS = 10000;
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    korvane::test::TiedProcess daemon;
    daemon.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    if (!daemon.waitForStarted(START_LIMIT_MS))
        return 1;
    std::printf("%lld\n", daemon.processId());
    std::fflush(stdout);
    QTimer::singleShot(HOLD_LIMIT_MS, &app, &QCoreApplication::quit);
    const int code = app.exec();
    daemon.kill();
    daemon.waitForFinished(START_LIMIT_MS);
    return code;
}
