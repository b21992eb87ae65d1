#include "page_test_support.h"

#include "resources/gui_resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPixmap>
#include <QWidget>
#include <QtTest>

namespace korvane::test {

void loadGuiResourcesAndFonts()
{
    initGuiResources();
    const QDir fonts(QStringLiteral(":/fonts/Montserrat"));
    // Every .ttf in the compiled-in folder is registered; a file that fails to load is skipped
    // without notice, since the return value is ignored.
    for (const QString& file : fonts.entryList({QStringLiteral("*.ttf")}))
        QFontDatabase::addApplicationFont(fonts.filePath(file));
}

ScopedLanguage::ScopedLanguage(const QString& language)
{
    // loaded_ is true only when both steps succeed; the && short-circuits, so a translation that
    // failed to load is never installed.
    loaded_ = translator_.load(QStringLiteral(":/translations/") + language) &&
              QCoreApplication::installTranslator(&translator_);
}

ScopedLanguage::~ScopedLanguage()
{
    QCoreApplication::removeTranslator(&translator_);
}

PageFixture::PageFixture(QStringList standInArguments) : service(std::move(standInArguments)) {}

bool PageFixture::startService()
{
    loadGuiResourcesAndFonts();
    // The program gives every widget of its pages this family once they are built.
    QFont font = QGuiApplication::font();
    font.setFamily(QStringLiteral("Montserrat"));
    QGuiApplication::setFont(font);
    // Invalid dirs give false before the service is started, and exportEnvironment runs only once
    // start has succeeded.
    if (!dirs.isValid() || !service.start())
        return false;
    service.exportEnvironment();
    return true;
}

bool PageFixture::startCore()
{
    dirs.clear();
    if (!service.reset())
        return false;
    english = std::make_unique<ScopedLanguage>(QStringLiteral("eng"));
    // The caches are cleared before the new ServerApi exists, so the first test and later ones
    // start from the same empty state.
    ServerApi::resetSharedCaches();
    api = std::make_unique<ServerApi>();
    // Generous: a loaded machine must not turn a slow reply into a failed test.
    api->setTimeout(15000);
    // The facade is built over *api and keeps using it, so api must outlive it; stopCore resets
    // facade before api for this reason.
    facade = std::make_unique<VpnManager>(*api);
    viewManager = std::make_unique<RecordingViewManager>();
    boxes = std::make_unique<ModalBoxAnswerer>();
    // The whole core is built even when the translation failed, so stopCore always has something
    // to tear down; only the return value reports the failure.
    return english->isLoaded();
}

bool PageFixture::show(QWidget* page)
{
    page->resize(360, 550);
    page->show();
    return QTest::qWaitForWindowExposed(page);
}

int PageFixture::stopCore()
{
    // The count is read before boxes is freed; without a prior startCore, boxes is null and the
    // count is 0.
    const int unexpectedBoxes = boxes ? boxes->unexpectedBoxes() : 0;
    boxes.reset();
    viewManager.reset();
    facade.reset();
    api.reset();
    english.reset();
    return unexpectedBoxes;
}

QString saveScreenshot(QWidget* widget, const QString& name)
{
    const QDir folder(QStringLiteral(KORVANE_BINARY_DIR "/screenshots"));
    // mkpath(".") creates the folder and any missing parents; if that fails, the function returns
    // an empty path without grabbing.
    if (!folder.mkpath(QStringLiteral(".")))
        return QString();
    // Layouts settle in posted events: a text changed just now is laid out only then.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    return widget->grab().save(path) ? path : QString();
}

} // namespace korvane::test
