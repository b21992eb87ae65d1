#pragma once

#include "os/helper/helper_client.h"

#include <QMetaMethod>
#include <QString>

/// One of the helper's interfaces: its proxy, generated from the helper's XML, and its name.
struct HelperInterface
{
    const QMetaObject& proxy;
    const char* name;
};

inline const HelperInterface helperInterfaces[] = {
    {korvane::os::TunnelProxy::staticMetaObject, korvane::os::TunnelProxy::staticInterfaceName()},
    {korvane::os::FirewallProxy::staticMetaObject,
     korvane::os::FirewallProxy::staticInterfaceName()},
    {korvane::os::ResolverProxy::staticMetaObject,
     korvane::os::ResolverProxy::staticInterfaceName()},
    {korvane::os::DialUpProxy::staticMetaObject, korvane::os::DialUpProxy::staticInterfaceName()},
    {korvane::os::UpdateProxy::staticMetaObject, korvane::os::UpdateProxy::staticInterfaceName()},
};

/// The helper's interface that declares `method`; the tunnel's for a name none declares (the
/// helper then says it has no such method).
inline QString helperInterfaceOf(const QString& method)
{
    for (const HelperInterface& interface : helperInterfaces) {
        for (int i = interface.proxy.methodOffset(); i < interface.proxy.methodCount(); ++i) {
            if (QString::fromLatin1(interface.proxy.method(i).name()) == method)
                return QString::fromLatin1(interface.name);
        }
    }
    return QString::fromLatin1(korvane::os::TunnelProxy::staticInterfaceName());
}
