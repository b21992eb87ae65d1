/*
 * Sets up the status page over the fixture's core. signIn() restarts the core and signs in.
 * makePage() then creates the two controllers and the page that uses them. tearDown() destroys
 * them in reverse order. find() and its users need makePage() to have run, since they dereference
 * page.
 */
#include "status_page_rig.h"

#include "support/stand_in_service.h"

#include <QLabel>

namespace korvane::test {

namespace {

// The main window's least size for the status page; it grows to what the page needs.
const QSize PAGE_SIZE(360, 550);

} // namespace

OperationResult StatusPageRig::signIn()
{
    // A new core reads the store as it is now, so settings a test wrote beforehand take effect;
    // the language master is then rebuilt over this core's settings.
    fixture.restart();
    languages.reset(new LanguageMaster(fixture.facade->settings()));
    languages->changeLanguageByName(QStringLiteral("eng"));
    return fixture.facade->loginByEmail(QString::fromLatin1(StandInService::DEMO_EMAIL),
                                        QString::fromLatin1(StandInService::DEMO_PASSWORD));
}

void StatusPageRig::makePage()
{
    statusController.reset(new StatusController(*fixture.facade, fixture.viewManager));
    serverSelectionController.reset(
        new ServerSelectionController(*fixture.facade, fixture.viewManager));
    page.reset(new Gui::StatusWidget(*fixture.facade, *statusController, *serverSelectionController,
                                     fixture.viewManager));
    // The hint grows to at least 360x550, for example a hint of 300x700 gives 360x700.
    page->resize(page->sizeHint().expandedTo(PAGE_SIZE));
    page->show();
    page->fillUp();
}

void StatusPageRig::tearDown()
{
    page.reset();
    serverSelectionController.reset();
    statusController.reset();
    languages.reset();
}

QString StatusPageRig::labelText(const char* objectName) const
{
    const QLabel* label = find<QLabel>(objectName);
    // A missing label yields a placeholder text instead of null, so a comparison fails readably
    // rather than crashing.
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
