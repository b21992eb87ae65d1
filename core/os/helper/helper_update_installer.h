/*
 * Declares the installer that asks korvane-helper to install an update and report its outcome,
 * using a HelperClient that is default-built unless one is passed in.
 */
#pragma once

#include "os/helper/helper_client.h"
#include "os/update_installer.h"

namespace korvane::os {

/// The update's install through korvane-helper (InstallUpdate, UpdateOutcome).
class HelperUpdateInstaller : public UpdateInstaller
{
public:
    HelperUpdateInstaller() = default;
    explicit HelperUpdateInstaller(const HelperClient& client) : m_client(client) {}

    InstallRequest install(int packageFd, const QByteArray& signature) override;
    InstallState state() override;

private:
    HelperClient m_client;
};

} // namespace korvane::os
