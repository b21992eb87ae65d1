#pragma once

#include "helper_client.h"
#include "os/linux/linux_routes.h"
#include "os/routes.h"

namespace korvane::os {

/// Adapters and routes: read here (reading needs no rights), changed by the helper, which lays
/// only the tunnel's own routes.
class HelperRoutes : public Routes
{
public:
    explicit HelperRoutes(HelperClient client = {});

    int listAdapters(QVector<Adapter>& adapters) override;
    int listRoutes(QVector<RouteRow>& routes) override;
    /// RouteAccessDenied when the helper is not there or refuses us, RouteInvalidParameter when
    /// it refuses the route.
    int addRoute(const RouteRow& row) override;
    int deleteRoute(const RouteRow& row) override;

private:
    /// The route code of the helper's answer, made on this side from its error.
    static int code(const HelperReply& reply);

    HelperClient m_client;
    LinuxRoutes m_reader;
};

} // namespace korvane::os
