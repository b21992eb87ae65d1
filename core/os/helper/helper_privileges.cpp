#include "helper_privileges.h"

#include <QDebug>

namespace korvane::os {

HelperPrivileges::HelperPrivileges(HelperClient client) : m_client(std::move(client)) {}

bool HelperPrivileges::isAdministrator()
{
    const HelperReply reply = m_client.call(helper::method::Authorize);
    if (!reply.ok())
        qDebug() << "The helper does not act for us:" << reply.errorText();
    return reply.ok();
}

} // namespace korvane::os
