#pragma once

#include "controllers/server_selection_controller.h"
#include "controllers/status_controller.h"
#include "language_master.h"
#include "server_selection_pushbutton.h"
#include "status_widget.h"
#include "support/gui/desktop_fixture.h"

#include <QPushButton>
#include <QString>
#include <memory>

class QLabel;

namespace korvane::test {

/// The status page over the desktop fixture's core, with the real controllers and the fixture's
/// view manager and box answerer; its widgets found by their form's object names.
struct StatusPageRig
{
    explicit StatusPageRig(DesktopFixture& fixture) : fixture(fixture) {}

    /// Builds the fixture's core over what the store holds now, in English, and signs in with the
    /// stand-in's demo account; the page comes with makePage().
    OperationResult signIn();
    /// Builds the page (shown, at the main window's size) and runs its fillUp().
    void makePage();
    /// Page, controllers and languages gone, in that order; the fixture's release() takes the
    /// core.
    void tearDown();

    /// A widget of the page's form by its object name.
    template <typename T> T* find(const char* objectName) const
    {
        return page->findChild<T*>(QString::fromLatin1(objectName));
    }
    QPushButton* button(const char* objectName) const { return find<QPushButton>(objectName); }
    QString labelText(const char* objectName) const;
    /// Whether the widget is visible on the shown page.
    bool shows(const char* objectName) const;

    /// Switches the interface language ("eng", "rus", ...) and retranslates the page.
    void setLanguage(const QString& shortName);
    /// Saves the page's picture as screenshots/<name>.png under the build folder.
    bool saveScreenshot(const QString& name) const;

    DesktopFixture& fixture;
    std::unique_ptr<LanguageMaster> languages;
    std::unique_ptr<StatusController> statusController;
    std::unique_ptr<ServerSelectionController> serverSelectionController;
    std::unique_ptr<Gui::StatusWidget> page;
};

} // namespace korvane::test
