#include "os/unavailable_dial_up.h"

#include <QCoreApplication>
#include <QDebug>

namespace korvane {
namespace os {

bool UnavailableDialUp::supports(Kind)
{
    return false;
}

OperationResult UnavailableDialUp::disconnect()
{
    // No entry of ours can exist here, so nothing is left to hang up or remove.
    return OperationResult();
}

OperationResult UnavailableDialUp::connect(Kind kind, const QString&, const QString&,
                                           const QString&, const QString&, bool)
{
    static const char* const failureKeys[] = {"warning.cannot_open_pptp_connection",
                                              "warning.cannot_open_l2tp_connection",
                                              "warning.cannot_open_ikev2_connection"};
    qWarning() << "Dial-up tunnels are not available on this system; kind" << int(kind);
    return OperationResult(QCoreApplication::translate("QObject", failureKeys[kind]));
}

} // namespace os
} // namespace korvane
