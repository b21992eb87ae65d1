#pragma once

#include "i_settings.h"

#include <QLocale>
#include <QObject>
#include <QString>
#include <QVector>

class QTranslator;

namespace korvane {

/// One interface language.
struct LanguageInfo
{
    /// Three-letter name, stored as the selected language and accepted in "language.txt".
    QString shortName;
    /// Name shown in the settings dialog's list.
    QString displayName;
    /// Its language picks the entry; its long date format writes AppLocaleDateString.
    QLocale locale;
    /// Resource path of the compiled translation.
    QString translationPath;
};

/// The five interface languages and the program's one translator: chooses the start-up
/// language and switches it, storing the choice and renewing AppLocaleDateString.
class LanguageMaster : public QObject
{
    Q_OBJECT
public:
    explicit LanguageMaster(korvane::ISettings& settings);
    ~LanguageMaster() override;

    /// "language.txt" in the working directory, else the saved language, else the system's
    /// language when it is in the table, else English; the choice is always stored.
    void initStartupLanguage();
    void changeLanguage(QLocale::Language language);
    void changeLanguageByName(const QString& shortName);
    int getLanguageIndexByName(const QString& shortName) const;
    int getLanguageIndex(QLocale::Language language) const;
    const QVector<korvane::LanguageInfo>& getLanguageInfos() const;
    /// The five languages in the order of the settings dialog's list.
    static QVector<korvane::LanguageInfo> languageTable();
    /// The locale of a stored language name; English for a name not in the table.
    static QLocale localeOf(const QString& shortName);

private:
    void changeLanguage(const korvane::LanguageInfo& info);
    void reinstallTranslator(const korvane::LanguageInfo& info);
    void changeLocale(const QLocale& locale);
    bool applyLanguageFile();
    void logSavedLanguage() const;

    korvane::ISettings& m_settings;
    QTranslator* m_translator;
    QVector<korvane::LanguageInfo> m_languages;
};

} // namespace korvane
