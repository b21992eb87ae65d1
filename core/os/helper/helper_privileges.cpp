#include "helper_privileges.h"

#include "log_categories.h"

#include <QDebug>

namespace korvane::os {

HelperPrivileges::HelperPrivileges(HelperClient client) : m_client(std::move(client)) {}

bool HelperPrivileges::isAdministrator()
{
    const HelperReply reply = m_client.call(helper::method::Authorize);
    if (!reply.ok())
        qCDebug(lcPlatform) << "The helper does not act for us:" << reply.errorText();
    return reply.ok();
}

} // namespace korvane::os
