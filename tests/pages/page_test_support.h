#pragma once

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

/// The real core over the stand-in service for page tests: one service per test program, and
/// for each test a fresh core in English with a recording view manager and a box answerer.
class PageFixture
{
public:
    explicit PageFixture(QStringList standInArguments = {});

    /// Once per program: resources and fonts (Montserrat for every widget, as the program sets
    /// it), the service started and pointed at; false with
    /// the reason in errorString() when the service does not start.
    bool startService();
    QString errorString() const { return service.errorString(); }
    /// Before each test: nothing stored, normal replies, nothing cached, a new core.
    bool startCore();
    /// Shows a page at the main window's least size and waits until it is on screen.
    static bool show(QWidget* page);
    /// After each test, once its pages and controllers are gone: the core goes too. Returns
    /// how many boxes came without a queued answer.
    int stopCore();

    TemporaryUserDirs dirs;
    StandInService service;
    std::unique_ptr<ScopedLanguage> english;
    std::unique_ptr<ServerApi> api;
    std::unique_ptr<VpnManager> facade;
    std::unique_ptr<RecordingViewManager> viewManager;
    std::unique_ptr<ModalBoxAnswerer> boxes;
};

/// Saves what the widget shows as screenshots/<name>.png under the build folder; the path, or
/// an empty text when it could not be written.
QString saveScreenshot(QWidget* widget, const QString& name);

} // namespace korvane::test
