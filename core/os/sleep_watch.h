#pragma once

#include <QObject>

namespace korvane {
namespace os {

/// The machine's sleep as the session manager announces it. While the watch lives it delays
/// every suspend until whoever handles `preparingForSleep` has returned, so the network can be
/// blocked before the machine sleeps.
class SleepWatch : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~SleepWatch() override = default;

    /// Whether the session manager was reached and the suspend delay is held.
    virtual bool isWatching() const = 0;

signals:
    /// The machine is about to sleep; the suspend goes on once every receiver has returned.
    void preparingForSleep();
    /// The machine woke up.
    void resumed();
};

} // namespace os
} // namespace korvane
