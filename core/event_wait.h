#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace korvane {

/// A bounded wait that keeps the GUI thread live: runs a local event loop for at most the given
/// time and ends early when one of the signals named with wakeOn arrives.
class EventWait
{
public:
    template <typename Sender, typename Signal>
    EventWait& wakeOn(const Sender* sender, Signal signal)
    {
        QObject::connect(sender, signal, &loop_, &QEventLoop::quit);
        return *this;
    }

    /// Waits up to `ms` milliseconds; timers, input and other replies are served meanwhile.
    void run(int ms)
    {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop_, &QEventLoop::quit);
        timer.start(ms);
        loop_.exec();
    }

private:
    QEventLoop loop_;
};

} // namespace korvane
