#pragma once

#include "controllers/server_selection_controller.h"
#include "controllers/status_controller.h"
#include "language_master.h"
#include "server_api.h"
#include "server_selection_pushbutton.h"
#include "status_widget.h"
#include "support/gui/modal_box_answerer.h"
#include "support/gui/recording_view_manager.h"
#include "vpn_manager.h"

#include <QPushButton>
#include <QString>
#include <memory>

class QLabel;

namespace korvane::test {

/// The status page over the real core and controllers, talking to whatever service the
/// environment names (KORVANE_API_URL and the rest), with navigation recorded and boxes answered.
struct StatusPageRig
{
    /// Builds the core and signs in with the stand-in's demo account; the page comes with
    /// makePage().
    OperationResult signIn(int serviceTimeoutMs = 5000);
    /// Builds the page (shown, at the main window's size) and runs its fillUp().
    void makePage();
    /// Page, controllers and core gone, in that order.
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

    ModalBoxAnswerer boxes;
    RecordingViewManager views;
    std::unique_ptr<ServerApi> api;
    std::unique_ptr<VpnManager> vpn;
    std::unique_ptr<LanguageMaster> languages;
    std::unique_ptr<StatusController> statusController;
    std::unique_ptr<ServerSelectionController> serverSelectionController;
    std::unique_ptr<Gui::StatusWidget> page;
};

} // namespace korvane::test
