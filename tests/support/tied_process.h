#pragma once

#include <QProcess>
#include <csignal>
#include <sys/types.h>

namespace korvane::test {

/// A child process that ends with the test: the kernel sends it `signal` when the test process
/// dies by any means, SIGKILL included, so an aborted test leaves no daemon of its own behind.
/// Start it from the thread that lives as long as the test (the main thread): the signal
/// follows the death of the starting thread.
class TiedProcess : public QProcess
{
public:
    explicit TiedProcess(int signal = SIGKILL);

protected:
    void setupChildProcess() override;

private:
    int deathSignal;
    /// This process, as the child's parent to check against.
    pid_t parent;
};

} // namespace korvane::test
