/*
 * Probes whether the helper acts for this user with one Authorize call; a busy helper is logged as
 * information, any other error at debug level, and only a plain reply counts as rights.
 */
#include "helper_privileges.h"

#include "log_categories.h"

#include <QDebug>

namespace korvane::os {

HelperPrivileges::HelperPrivileges(HelperClient client) : m_client(std::move(client)) {}

bool HelperPrivileges::isAdministrator()
{
    const HelperReply reply = m_client.call(&TunnelProxy::Authorize);
    if (reply.busy())
        qCInfo(lcPlatform) << "The helper acts for another client of this machine:"
                           << reply.errorText();
    else if (!reply.ok())
        qCDebug(lcPlatform) << "The helper does not act for us:" << reply.errorText();
    return reply.ok();
}

} // namespace korvane::os
