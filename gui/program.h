#pragma once

#include "connection_chain.h"
#include "forced_exit.h"
#include "language_master.h"
#include "server_api.h"
#include "vpn_manager.h"

#include <memory>

class ControllerInjector;
class ViewManager;

namespace korvane {

/// The program's objects, built once in the order and with the lifetimes they need: the service
/// client (keeping flag pictures in the user's cache folder), the core over it, the quit road, the
/// languages (the saved one installed), the view manager with the main window, and the controllers.
/// The entry, the whole-program tests and the benchmarks all build the program here. Needs the
/// application object and the program's resources; builds no page and starts nothing until start().
class Program
{
public:
    explicit Program(const ConnectionChain::Timing& timing = ConnectionChain::Timing());
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    /// The start-up: the update check when elevated, the first page, the automatic sign-in and
    /// connection. False when the program is to end at once.
    bool start(bool elevated);

    ServerApi& api() { return api_; }
    VpnManager& vpn() { return vpn_; }
    /// The one road out for a quit that asks no question (signals, the tray's Exit).
    ForcedExit& forcedExit() { return forcedExit_; }
    LanguageMaster& languages() { return languages_; }
    ViewManager& views() { return *views_; }

private:
    ServerApi api_;
    VpnManager vpn_;
    ForcedExit forcedExit_;
    LanguageMaster languages_;
    std::unique_ptr<ViewManager> views_;
    std::shared_ptr<ControllerInjector> injector_;
};

} // namespace korvane
