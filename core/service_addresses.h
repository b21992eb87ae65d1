#pragma once

#include <QString>

namespace korvane {

/// Where the services answer: the build's defaults, each replaced by its environment variable
/// (KORVANE_API_URL, KORVANE_IP_URL, KORVANE_SITE_URL) when that is set.
struct ServiceAddresses
{
    QString api;
    QString ip;
    QString site;

    static ServiceAddresses fromEnvironment();
};

} // namespace korvane
