#include "status_page_rig.h"

#include "support/gui/desktop_fixture.h"
#include "support/stand_in_service.h"

#include <QLabel>

namespace korvane::test {

namespace {

// The main window's least size for the status page; it grows to what the page needs.
const QSize PAGE_SIZE(360, 550);

} // namespace

OperationResult StatusPageRig::signIn(int serviceTimeoutMs)
{
    loadGuiResourcesAndFonts();
    // Cleared before the new ServerApi is made, so nothing cached in an earlier test carries over.
    ServerApi::resetSharedCaches();
    api.reset(new ServerApi());
    api->setTimeout(serviceTimeoutMs);
    vpn.reset(new VpnManager(*api));
    languages.reset(new LanguageMaster(vpn->settings()));
    languages->changeLanguageByName(QStringLiteral("eng"));
    return vpn->loginByEmail(QString::fromLatin1(StandInService::DEMO_EMAIL),
                             QString::fromLatin1(StandInService::DEMO_PASSWORD));
}

void StatusPageRig::makePage()
{
    statusController.reset(new StatusController(*vpn, views));
    serverSelectionController.reset(new ServerSelectionController(*vpn, views));
    page.reset(new Gui::StatusWidget(*vpn, *statusController, *serverSelectionController, views));
    // Takes the larger of the page's size hint and 360×550 in each direction: a hint of 340×600
    // gives 360×600.
    page->resize(page->sizeHint().expandedTo(PAGE_SIZE));
    page->show();
    page->fillUp();
}

void StatusPageRig::tearDown()
{
    // The page goes first, then the controllers, then the core: the reverse of the order they were
    // built in.
    page.reset();
    serverSelectionController.reset();
    statusController.reset();
    languages.reset();
    vpn.reset();
    api.reset();
    boxes.clear();
    views.calls.clear();
    views.balloons.clear();
}

QString StatusPageRig::labelText(const char* objectName) const
{
    const QLabel* label = find<QLabel>(objectName);
    // A missing label gives a marker text instead of an empty one, so a failed comparison shows
    // that the label was not found.
    return label ? label->text() : QStringLiteral("<no such label>");
}

bool StatusPageRig::shows(const char* objectName) const
{
    const QWidget* widget = find<QWidget>(objectName);
    return widget && widget->isVisible();
}

void StatusPageRig::setLanguage(const QString& shortName)
{
    languages->changeLanguageByName(shortName);
    page->reTranslateUI();
}

bool StatusPageRig::saveScreenshot(const QString& name) const
{
    return !korvane::test::saveScreenshot(page.get(), name).isEmpty();
}

} // namespace korvane::test
