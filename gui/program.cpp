#include "program.h"

#include "controllers/controller_injector.h"
#include "flag_store.h"
#include "view_manager.h"

namespace korvane {

Program::Program(const ConnectionChain::Timing& timing)
    : vpn_(api_, timing), forcedExit_(vpn_), languages_(vpn_.settings())
{
    // Before anything fetches a flag: the pictures of earlier runs spare the start the fetches.
    api_.setFlagFolder(FlagStore::userFolder());
    // A saved sign-in's requests travel while the window is built.
    vpn_.sendStartRequestsAhead();
    languages_.initStartupLanguage();
    views_ = std::make_unique<ViewManager>(vpn_, languages_, [this] { forcedExit_.run(); });
    injector_ = std::make_shared<ControllerInjector>(vpn_, *views_);
    views_->setControllerInjector(injector_);
}

// The controllers before the pages they drive, the pages before the core they show.
Program::~Program()
{
    injector_.reset();
    views_.reset();
}

bool Program::start(bool elevated)
{
    return injector_->startProgramm(elevated);
}

} // namespace korvane
