#include "helper_routes.h"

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
    return change(helper::method::AddTunnelRoute, row);
}

int HelperRoutes::deleteRoute(const RouteRow& row)
{
    return change(helper::method::DeleteTunnelRoute, row);
}

int HelperRoutes::change(const QString& method, const RouteRow& row)
{
    const HelperReply reply = m_client.call(method, {QVariant::fromValue(row)});
    if (reply.ok())
        return reply.value<int>();
    qWarning() << "The helper did not change the route:" << reply.errorText();
    return reply.refused() ? RouteInvalidParameter : RouteAccessDenied;
}

} // namespace korvane::os
