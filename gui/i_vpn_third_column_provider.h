#pragma once

#include <QFont>

/// Tells the server tree's painter the geometry and font of the load badge column.
class IVpnThirdColumnProvider
{
public:
    /// Width of the load badge column, in pixels.
    virtual int thirdColumnWidth() = 0;
    /// Font whose metrics size the badge.
    virtual QFont percentageFont() = 0;
    /// Left margin of the badge text inside the badge, in pixels.
    virtual int percentageMargin() = 0;

protected:
    // Never owned through this interface.
    ~IVpnThirdColumnProvider() = default;
};
