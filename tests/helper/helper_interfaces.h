#pragma once

#include "os/helper/helper_client.h"

#include <QMetaMethod>
#include <QString>

/// The helper's interface that declares `method`, found in the proxies generated from its XML;
/// the tunnel's for a name none declares (the helper then says it has no such method).
inline QString helperInterfaceOf(const QString& method)
{
    struct Interface
    {
        const QMetaObject& proxy;
        const char* name;
    };
    using namespace korvane::os;
    const Interface interfaces[] = {
        {TunnelProxy::staticMetaObject, TunnelProxy::staticInterfaceName()},
        {FirewallProxy::staticMetaObject, FirewallProxy::staticInterfaceName()},
        {ResolverProxy::staticMetaObject, ResolverProxy::staticInterfaceName()},
        {DialUpProxy::staticMetaObject, DialUpProxy::staticInterfaceName()},
        {UpdateProxy::staticMetaObject, UpdateProxy::staticInterfaceName()},
    };
    for (const Interface& interface : interfaces) {
        for (int i = interface.proxy.methodOffset(); i < interface.proxy.methodCount(); ++i) {
            if (QString::fromLatin1(interface.proxy.method(i).name()) == method)
                return QString::fromLatin1(interface.name);
        }
    }
    return QString::fromLatin1(TunnelProxy::staticInterfaceName());
}
