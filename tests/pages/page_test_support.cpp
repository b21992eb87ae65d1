#include "page_test_support.h"

#include "resources/gui_resources.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPixmap>
#include <QWidget>

namespace korvane::test {

void loadGuiResourcesAndFonts()
{
    initGuiResources();
    const QDir fonts(QStringLiteral(":/fonts/Montserrat"));
    for (const QString& file : fonts.entryList({QStringLiteral("*.ttf")}))
        QFontDatabase::addApplicationFont(fonts.filePath(file));
    // The program gives every widget this family once its pages are built.
    QFont font = QGuiApplication::font();
    font.setFamily(QStringLiteral("Montserrat"));
    QGuiApplication::setFont(font);
}

ScopedLanguage::ScopedLanguage(const QString& language)
{
    loaded_ = translator_.load(QStringLiteral(":/translations/") + language) &&
              QCoreApplication::installTranslator(&translator_);
}

ScopedLanguage::~ScopedLanguage()
{
    QCoreApplication::removeTranslator(&translator_);
}

QString saveScreenshot(QWidget* widget, const QString& name)
{
    const QDir folder(QStringLiteral(KORVANE_BINARY_DIR "/screenshots"));
    if (!folder.mkpath(QStringLiteral(".")))
        return QString();
    // Layouts settle in posted events: a text changed just now is laid out only then.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    return widget->grab().save(path) ? path : QString();
}

} // namespace korvane::test
