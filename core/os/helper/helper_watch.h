#pragma once

#include "helper_client.h"

#include <QDBusServiceWatcher>
#include <QObject>

namespace korvane::os {

/// Tells when `korvane-helper` leaves the bus (it ended or was killed): its tunnel has gone with
/// it.
class HelperWatch : public QObject
{
    Q_OBJECT
public:
    explicit HelperWatch(HelperClient client = {});

signals:
    void helperLeft();

private:
    HelperClient m_client;
    QDBusServiceWatcher m_watcher;
};

} // namespace korvane::os
