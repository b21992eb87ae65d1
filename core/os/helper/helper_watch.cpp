/*
 * Emits helperLeft when the helper's service name unregisters from the client's bus.
 */
#include "helper_watch.h"

namespace korvane::os {

HelperWatch::HelperWatch(HelperClient client)
    : m_client(std::move(client)),
      m_watcher(helper::serviceName, m_client.bus(), QDBusServiceWatcher::WatchForUnregistration)
{
    connect(&m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &HelperWatch::helperLeft);
}

} // namespace korvane::os
