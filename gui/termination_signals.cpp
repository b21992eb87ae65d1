/*
 * Forwards SIGTERM, SIGINT and SIGHUP to the GUI thread through a socket pair. The handler only
 * writes one byte to the write end. A QSocketNotifier on the read end calls onSignal in the event
 * loop, which sets the requested flag and emits quitRequested. The destructor restores the default
 * handlers before it closes the sockets.
 */
#include "termination_signals.h"

#include "log_categories.h"
#include <QDebug>
#include <QSocketNotifier>
#include <QtGlobal>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Written by the signal handler, read on the main thread: a handler may only write() a byte.
int signalPipe[2] = {-1, -1};

extern "C" void writeSignalByte(int)
{
    const char byte = 1;
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written;
}

const int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

} // namespace

TerminationSignals::TerminationSignals()
{
    // Non-blocking, so a full buffer makes the handler's write fail instead of hanging;
    // close-on-exec keeps child processes from inheriting the ends.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        qCWarning(korvane::lcGui) << "Termination signals are not handled: no socket pair";
        return;
    }
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::onSignal);
    for (int number : handledSignals) {
        struct sigaction action = {};
        action.sa_handler = writeSignalByte;
        sigemptyset(&action.sa_mask);
        // System calls interrupted by the signal are restarted instead of failing.
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals()
{
    // Restored before the descriptors close, so a late signal never writes to a closed socket.
    for (int number : handledSignals)
        ::signal(number, SIG_DFL);
    delete notifier;
    for (int& fd : signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::onSignal()
{
    char bytes[16];
    // Drains every pending byte until read fails on the empty non-blocking socket, so several
    // signals arriving together give one quit request.
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    requested = true;
    qCInfo(korvane::lcGui) << "Korvane is asked to quit";
    emit quitRequested();
}
