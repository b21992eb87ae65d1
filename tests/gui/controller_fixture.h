#pragma once

// The real core over the stand-in service and a settings store of its own, with a recording view
// manager in place of the pages.

#include "server_api.h"
#include "support/gui/recording_view_manager.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QtTest>
#include <memory>

namespace korvane::test {

struct ControllerFixture
{
    TemporaryUserDirs dirs;
    StandInService service;
    std::unique_ptr<ServerApi> api;
    std::unique_ptr<VpnManager> facade;
    RecordingViewManager viewManager;

    /// Starts the service once per test program. No protocol is allowed to run, so a connect
    /// that gets through by mistake fails at once instead of starting a tunnel on this machine.
    bool start()
    {
        ServerApi::setIsIKEv2Allowed(false);
        ServerApi::setIsOpenVpnAllowed(false);
        ServerApi::setIsL2tpAllowed(false);
        ServerApi::setIsPptpAllowed(false);
        if (!dirs.isValid() || !service.start())
            return false;
        service.exportEnvironment();
        return true;
    }

    /// A fresh core, as at a new start, over a service with normal replies.
    bool renew()
    {
        facade.reset();
        api.reset();
        dirs.clear();
        if (!service.reset())
            return false;
        ServerApi::resetSharedCaches();
        api = std::make_unique<ServerApi>();
        api->setTimeout(3000);
        facade = std::make_unique<VpnManager>(*api);
        viewManager.calls.clear();
        viewManager.balloons.clear();
        viewManager.updateAccepted = false;
        return true;
    }

    /// A new core over the same settings store, as at the program's next start.
    void restart()
    {
        facade.reset();
        api.reset();
        ServerApi::resetSharedCaches();
        api = std::make_unique<ServerApi>();
        api->setTimeout(3000);
        facade = std::make_unique<VpnManager>(*api);
    }

    void release()
    {
        facade.reset();
        api.reset();
    }

    bool signIn()
    {
        return facade->loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD)
            .success;
    }
};

} // namespace korvane::test
