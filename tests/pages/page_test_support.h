#pragma once

#include <QString>
#include <QTranslator>

class QWidget;

namespace korvane::test {

/// Registers the compiled-in resources and the Montserrat fonts, and makes Montserrat the
/// application's family, as the program does at start.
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

/// Saves what the widget shows as screenshots/<name>.png under the build folder; the path, or
/// an empty text when it could not be written.
QString saveScreenshot(QWidget* widget, const QString& name);

} // namespace korvane::test
