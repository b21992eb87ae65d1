/*
 * Splits route work by the rights it needs. Listing adapters and routes goes to a local
 * LinuxRoutes reader, while adding and deleting go to the helper, whose replies are turned into
 * route codes.
 */
#include "helper_routes.h"

#include "log_categories.h"

#include <QDebug>

namespace korvane::os {

HelperRoutes::HelperRoutes(HelperClient client) : m_client(std::move(client)) {}

int HelperRoutes::listAdapters(QVector<Adapter>& adapters)
{
    return m_reader.listAdapters(adapters);
}

int HelperRoutes::listRoutes(QVector<RouteRow>& routes)
{
    return m_reader.listRoutes(routes);
}

int HelperRoutes::addRoute(const RouteRow& row)
{
    return code(m_client.call(&TunnelProxy::AddTunnelRoute, row));
}

int HelperRoutes::deleteRoute(const RouteRow& row)
{
    return code(m_client.call(&TunnelProxy::DeleteTunnelRoute, row));
}

int HelperRoutes::code(const HelperReply& reply)
{
    if (reply.ok())
        return RouteOk;
    // The helper's error name is mapped to a route code on this side; the reply text is only
    // logged.
    const int code = helper::error::routeCode(reply.errorName());
    // A route already there or already gone is an answer the routing logic weighs, not a fault.
    if (code != RouteAlreadyExists && code != RouteNotFound)
        qCWarning(lcPlatform) << "The helper did not change the route:" << reply.errorText();
    return code;
}

} // namespace korvane::os
