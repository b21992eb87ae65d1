#include "status_page_rig.h"

#include "resources/gui_resources.h"
#include "support/stand_in_service.h"

#include <QDir>
#include <QDirIterator>
#include <QFontDatabase>
#include <QLabel>
#include <QTest>

namespace korvane::test {

namespace {

// The main window's least size for the status page; it grows to what the page needs.
const QSize PAGE_SIZE(360, 550);

} // namespace

void loadGuiResources()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    initGuiResources();
    QDirIterator fonts(QStringLiteral(":/fonts/Montserrat"));
    while (fonts.hasNext())
        QFontDatabase::addApplicationFont(fonts.next());
}

OperationResult StatusPageRig::signIn(int serviceTimeoutMs)
{
    loadGuiResources();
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
    vpn.reset();
    api.reset();
    boxes.clear();
    views.calls.clear();
    views.balloons.clear();
}

QString StatusPageRig::labelText(const char* objectName) const
{
    const QLabel* label = find<QLabel>(objectName);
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
    const QString dir = QStringLiteral(KORVANE_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    QTest::qWait(50);
    return page->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace korvane::test
