#include "desktop_fixture.h"

#include "resources/gui_resources.h"
#include "view_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QWidget>
#include <QtTest>

namespace korvane::test {

namespace {

// The main window's least size, the size a page is shown at.
const QSize PAGE_SIZE(360, 550);

} // namespace

void loadGuiResourcesAndFonts()
{
    // A guard for the whole process: the collection and fonts are registered on the first call
    // only.
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    initGuiResources();
    ViewManager::loadFonts();
}

QString saveScreenshot(QWidget* widget, const QString& name)
{
    // An unprivileged inner run is given a folder of its own (runCurrentTestAs).
    const QDir folder(qEnvironmentVariable("KORVANE_SCREENSHOT_DIR",
                                           QStringLiteral(KORVANE_BINARY_DIR "/screenshots")));
    // Creates the folder and any missing parents; the function returns an empty path only if they
    // cannot be made.
    if (!folder.mkpath(QStringLiteral(".")))
        return QString();
    // Layouts settle in posted events: a text changed just now is laid out only then.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    // Returns the written path, or an empty string when the grabbed picture could not be saved.
    return widget->grab().save(path) ? path : QString();
}

ScopedLanguage::ScopedLanguage(const QString& language)
{
    // Counts as loaded only if both the load and the install succeed; the destructor removes the
    // translator in either case.
    loaded_ = translator_.load(QStringLiteral(":/translations/") + language) &&
              QCoreApplication::installTranslator(&translator_);
}

ScopedLanguage::~ScopedLanguage()
{
    QCoreApplication::removeTranslator(&translator_);
}

DesktopFixture::DesktopFixture(QStringList standInArguments) : service(std::move(standInArguments))
{
}

bool DesktopFixture::start()
{
    loadGuiResourcesAndFonts();
    // The program gives every widget of its pages this family once they are built.
    QFont font = QGuiApplication::font();
    font.setFamily(QStringLiteral("Montserrat"));
    QGuiApplication::setFont(font);
    // protocolsAllowed switches all four protocols on or off together.
    ServerApi::setIsIKEv2Allowed(protocolsAllowed);
    ServerApi::setIsOpenVpnAllowed(protocolsAllowed);
    ServerApi::setIsL2tpAllowed(protocolsAllowed);
    ServerApi::setIsPptpAllowed(protocolsAllowed);
    if (!dirs.isValid())
        return false;
    if (serviceFromEnvironment)
        return true;
    if (!service.start())
        return false;
    service.exportEnvironment();
    return true;
}

bool DesktopFixture::renewWithoutCore()
{
    // The facade is destroyed before the api it was built on.
    facade.reset();
    api.reset();
    dirs.clear();
    if (!serviceFromEnvironment && !service.reset())
        return false;
    ServerApi::resetSharedCaches();
    viewManager.calls.clear();
    viewManager.balloons.clear();
    viewManager.updateAccepted = false;
    // Replacing the pointer destroys the previous ScopedLanguage, which removes its translator.
    english = std::make_unique<ScopedLanguage>(QStringLiteral("eng"));
    boxes = std::make_unique<ModalBoxAnswerer>();
    return english->isLoaded();
}

bool DesktopFixture::renew()
{
    if (!renewWithoutCore())
        return false;
    buildCore();
    return true;
}

void DesktopFixture::restart()
{
    facade.reset();
    api.reset();
    ServerApi::resetSharedCaches();
    buildCore();
}

void DesktopFixture::buildCore()
{
    api = std::make_unique<ServerApi>();
    api->setTimeout(serviceTimeoutMs);
    facade = std::make_unique<VpnManager>(*api);
}

int DesktopFixture::release()
{
    // Counted before the answerer is destroyed; if there is no answerer, the count is zero.
    const int unexpectedBoxes = boxes ? boxes->unexpectedBoxes() : 0;
    boxes.reset();
    facade.reset();
    api.reset();
    english.reset();
    return unexpectedBoxes;
}

bool DesktopFixture::signIn()
{
    return signIn(*facade);
}

bool DesktopFixture::signIn(VpnManager& core)
{
    return core.loginByEmail(StandInService::DEMO_EMAIL, StandInService::DEMO_PASSWORD).success;
}

bool DesktopFixture::show(QWidget* page)
{
    page->resize(PAGE_SIZE);
    page->show();
    // Waits until the window system reports the page as exposed, and returns false on a timeout.
    return QTest::qWaitForWindowExposed(page);
}

} // namespace korvane::test
