#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace korvane {

/// The program's quit, once begun: every wait that asked to be ended by it ends at once, those in
/// progress and any that start later, so a quit never waits for the network, a tunnel or a reply.
/// Waits enrol on the GUI thread only; other threads' waits end by their own limits.
class QuitAbort
{
public:
    /// Ends every enrolled wait now and every later one at its start.
    static void begin()
    {
        begun().store(true);
        // A wait that ends may enrol or withdraw others; each one still enrolled is ended once.
        const std::vector<const std::function<void()>*> now = enrolled();
        for (const std::function<void()>* onAbort : now) {
            if (std::find(enrolled().begin(), enrolled().end(), onAbort) != enrolled().end())
                (*onAbort)();
        }
    }
    static bool hasBegun() { return begun().load(); }
    /// Lets a later core in the same process wait again (tests build several in one process).
    static void reset() { begun().store(false); }

    /// Calls `onAbort` when the quit begins while this scope lives (GUI thread only; an empty
    /// function enrols nothing).
    class Scope
    {
    public:
        explicit Scope(std::function<void()> onAbort) : onAbort(std::move(onAbort))
        {
            const QCoreApplication* app = QCoreApplication::instance();
            active = this->onAbort && app && QThread::currentThread() == app->thread();
            if (active)
                enrolled().push_back(&this->onAbort);
        }
        ~Scope()
        {
            if (active) {
                auto& list = enrolled();
                list.erase(std::remove(list.begin(), list.end(), &onAbort), list.end());
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::function<void()> onAbort;
        bool active = false;
    };

private:
    static std::atomic<bool>& begun()
    {
        static std::atomic<bool> flag{false};
        return flag;
    }
    static std::vector<const std::function<void()>*>& enrolled()
    {
        static std::vector<const std::function<void()>*> list;
        return list;
    }
};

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

    /// Ends this wait when the program's quit begins (see QuitAbort), or skips it once begun.
    EventWait& endOnQuit()
    {
        endOnQuit_ = true;
        return *this;
    }

    /// Waits up to `ms` milliseconds; timers, input and other replies are served meanwhile.
    void run(int ms)
    {
        if (endOnQuit_ && QuitAbort::hasBegun())
            return;
        QuitAbort::Scope scope(endOnQuit_ ? std::function<void()>([this] { loop_.quit(); })
                                          : std::function<void()>());
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop_, &QEventLoop::quit);
        timer.start(ms);
        loop_.exec();
    }

private:
    QEventLoop loop_;
    bool endOnQuit_ = false;
};

} // namespace korvane
