#pragma once

#include "os/routes.h"

namespace korvane {
namespace os {

/// Adapters and routes over rtnetlink (libnl-route-3). An adapter's friendly name is its
/// interface alias; routes go to the main table, on-link through their device when they carry
/// no gateway.
class LinuxRoutes : public Routes
{
public:
    int listAdapters(QVector<Adapter>& adapters) override;
    int listRoutes(QVector<RouteRow>& routes) override;
    int addRoute(const RouteRow& row) override;
    int deleteRoute(const RouteRow& row) override;
};

} // namespace os
} // namespace korvane
