#pragma once

// The one fixture of the desktop tests: the real core over the stand-in service and a settings
// store of the test's own, in English, with navigation recorded and boxes answered; and the one
// way to keep a screenshot.

#include "server_api.h"
#include "support/gui/modal_box_answerer.h"
#include "support/gui/recording_view_manager.h"
#include "support/stand_in_service.h"
#include "support/temporary_user_dirs.h"
#include "vpn_manager.h"

#include <QString>
#include <QStringList>
#include <QTranslator>
#include <memory>

class QWidget;

namespace korvane::test {

/// Registers the compiled-in resources and the Montserrat fonts, as the program does at start.
void loadGuiResourcesAndFonts();

/// Saves what the widget shows as screenshots/<name>.png under the build folder (or in the folder
/// KORVANE_SCREENSHOT_DIR names, which an unprivileged inner run is given), once its pending
/// layout has settled; the path, or an empty text when it could not be written.
QString saveScreenshot(QWidget* widget, const QString& name);

/// Installs the compiled-in translation of one language ("eng", "rus", ...) for its lifetime.
class ScopedLanguage
{
public:
    explicit ScopedLanguage(const QString& language);
    ~ScopedLanguage();
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;
    bool isLoaded() const { return loaded_; }

private:
    QTranslator translator_;
    bool loaded_ = false;
};

/// One stand-in service per test program; for each test a fresh core in English, a recording
/// view manager and a box answerer. No protocol is allowed to run, so a connect that gets through
/// by mistake fails at once instead of starting a tunnel on this machine; a test that needs one
/// allows it itself, or all of them with `protocolsAllowed` when it runs in a network namespace
/// of its own.
class DesktopFixture
{
public:
    explicit DesktopFixture(QStringList standInArguments = {});

    /// Once per program: resources and fonts (Montserrat for every widget, as the program sets
    /// it), the protocols forbidden or allowed, the service started and pointed at (unless it
    /// comes from the environment); false with the reason in errorString().
    bool start();
    QString errorString() const { return service.errorString(); }
    /// Before each test: nothing stored, normal replies, nothing cached, English, a new core.
    bool renew();
    /// As renew(), without the core: for a test that builds the whole program itself.
    bool renewWithoutCore();
    /// A new core over the same settings store, as at the program's next start.
    void restart();
    /// After each test, once its pages and controllers are gone: the core goes too. Returns how
    /// many boxes came without a queued answer.
    int release();
    /// Signs in with the stand-in's demo account, on the fixture's core or on the one given.
    bool signIn();
    static bool signIn(VpnManager& core);
    /// Shows a page at the main window's least size and waits until it is on screen.
    static bool show(QWidget* page);

    /// How long the core waits for the service, in milliseconds.
    int serviceTimeoutMs = 15000;
    /// Every protocol may run: only for a test whose connects stay in a network namespace that
    /// the test made.
    bool protocolsAllowed = false;
    /// The service is one the environment already names (the network lab's), which the test
    /// resets itself; `service` then stays unused.
    bool serviceFromEnvironment = false;
    TemporaryUserDirs dirs;
    StandInService service;
    std::unique_ptr<ScopedLanguage> english;
    std::unique_ptr<ServerApi> api;
    std::unique_ptr<VpnManager> facade;
    RecordingViewManager viewManager;
    std::unique_ptr<ModalBoxAnswerer> boxes;

private:
    void buildCore();
};

} // namespace korvane::test
