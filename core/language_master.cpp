/*
 * Chooses and switches the interface language from a fixed table of five entries. Every switch
 * stores the entry's short name in the settings, reloads the single translator from the entry's
 * resource path and rewrites the application's AppLocaleDateString property from AppBuildDate in
 * the entry's locale. At start-up the marker file wins; after that come the saved name, the system
 * language and finally English. Lookups are linear searches that return -1 on no match, and a
 * switch to an unknown name or language changes nothing.
 */
#include "language_master.h"

#include "log_categories.h"
#include "marker_file.h"

#include <QCoreApplication>
#include <QDate>
#include <QDebug>
#include <QTranslator>

namespace korvane {

namespace {

// A relative name, so it is looked up in the current working directory.
const QString LANGUAGE_FILE = QStringLiteral("language.txt");
// Both are dynamic properties of the application object: the build date is read as an ISO date,
// and the locale string is written back for others to read.
const char* const BUILD_DATE_PROPERTY = "AppBuildDate";
const char* const LOCALE_DATE_PROPERTY = "AppLocaleDateString";

} // namespace

// Built anew on each call, and the order fixes the indices that the lookups return.
QVector<LanguageInfo> LanguageMaster::languageTable()
{
    return {
        {QStringLiteral("eng"), QStringLiteral("English"),
         QLocale(QLocale::English, QLocale::UnitedStates), QStringLiteral(":/translations/eng")},
        {QStringLiteral("rus"), QStringLiteral("Русский"),
         QLocale(QLocale::Russian, QLocale::RussianFederation),
         QStringLiteral(":/translations/rus")},
        {QStringLiteral("fra"), QStringLiteral("Français"),
         QLocale(QLocale::French, QLocale::France), QStringLiteral(":/translations/fra")},
        {QStringLiteral("ger"), QStringLiteral("Deutsch"),
         QLocale(QLocale::German, QLocale::Germany), QStringLiteral(":/translations/ger")},
        {QStringLiteral("spa"), QStringLiteral("Español"),
         QLocale(QLocale::Spanish, QLocale::Spain), QStringLiteral(":/translations/spa")},
    };
}

// Static, so it searches a fresh table rather than m_languages and needs no instance.
QLocale LanguageMaster::localeOf(const QString& shortName)
{
    for (const LanguageInfo& info : languageTable())
        if (info.shortName == shortName)
            return info.locale;
    return QLocale(QLocale::English, QLocale::UnitedStates);
}

// The translator's parent is the application object, so it outlives this master and is deleted
// with the application.
LanguageMaster::LanguageMaster(korvane::ISettings& settings)
    : m_settings(settings), m_translator(new QTranslator(QCoreApplication::instance())),
      m_languages(languageTable())
{
}

// The translator belongs to the application object and stays installed until it goes.
LanguageMaster::~LanguageMaster() = default;

void LanguageMaster::initStartupLanguage()
{
    // A marker file that names a known language ends start-up here, skipping the saved and system
    // languages.
    if (applyLanguageFile())
        return;
    logSavedLanguage();
    // For example, a saved "fra" is applied; a saved name that is not in the table falls through
    // to the system language.
    if (getLanguageIndexByName(m_settings.getSelectedLanguage()) >= 0)
        changeLanguageByName(m_settings.getSelectedLanguage());
    else
        changeLanguage(QLocale::system().language());
    logSavedLanguage();
    // Reached when the system language has no entry (say Japanese): nothing was stored, so English
    // is forced.
    if (getLanguageIndexByName(m_settings.getSelectedLanguage()) < 0)
        changeLanguage(QLocale::English);
    qCDebug(lcLanguage) << " 167 " << m_settings.getSelectedLanguage();
}

// True when the file named one of our languages and it was applied; a regular file goes either
// way, anything else under that name is left alone.
bool LanguageMaster::applyLanguageFile()
{
    // Taking the file deletes it even when its text names no language, so a bad file acts only
    // once.
    const MarkerFile file = takeMarkerFile(LANGUAGE_FILE);
    if (!file.taken)
        return false;
    qCDebug(lcLanguage) << "check langs";
    // Content over MAX_BYTES becomes empty and matches nothing; no trimming is done, so "rus\n"
    // does not match "rus".
    const QString content = file.truncated ? QString() : QString::fromUtf8(file.content);
    const bool known = getLanguageIndexByName(content) >= 0;
    if (known)
        changeLanguageByName(content);
    return known;
}

void LanguageMaster::logSavedLanguage() const
{
    qCDebug(lcLanguage) << "settings lang: " << m_settings.getSelectedLanguage()
                        << "has index in master:"
                        << getLanguageIndexByName(m_settings.getSelectedLanguage());
}

void LanguageMaster::changeLanguage(QLocale::Language language)
{
    const int index = getLanguageIndex(language);
    if (index >= 0)
        changeLanguage(m_languages.at(index));
}

void LanguageMaster::changeLanguageByName(const QString& shortName)
{
    const int index = getLanguageIndexByName(shortName);
    if (index >= 0)
        changeLanguage(m_languages.at(index));
}

int LanguageMaster::getLanguageIndexByName(const QString& shortName) const
{
    for (int i = 0; i < m_languages.size(); ++i) {
        if (m_languages.at(i).shortName == shortName)
            return i;
    }
    return -1;
}

int LanguageMaster::getLanguageIndex(QLocale::Language language) const
{
    for (int i = 0; i < m_languages.size(); ++i) {
        // Only the language is compared, not the country, so a French locale of any country picks
        // the French entry.
        if (m_languages.at(i).locale.language() == language)
            return i;
    }
    return -1;
}

const QVector<korvane::LanguageInfo>& LanguageMaster::getLanguageInfos() const
{
    return m_languages;
}

void LanguageMaster::changeLanguage(const korvane::LanguageInfo& info)
{
    // The choice is stored before loading, and a failed load is only logged, so the setting
    // changes either way.
    m_settings.setSelectedLanguage(info.shortName);
    reinstallTranslator(info);
    changeLocale(info.locale);
}

void LanguageMaster::reinstallTranslator(const korvane::LanguageInfo& info)
{
    // Removing and then installing again makes Qt post a LanguageChange event, which lets open
    // windows retranslate.
    QCoreApplication::removeTranslator(m_translator);
    const bool loaded = m_translator->load(info.translationPath);
    qCDebug(lcLanguage) << (loaded ? "lib tr true" : "lib tr false");
    QCoreApplication::installTranslator(m_translator);
}

void LanguageMaster::changeLocale(const QLocale& locale)
{
    // Needs an existing application object, since its properties are read and written directly.
    QCoreApplication* app = QCoreApplication::instance();
    // A missing or malformed AppBuildDate gives an invalid date, which formats to an empty string.
    const QDate buildDate =
        QDate::fromString(app->property(BUILD_DATE_PROPERTY).toString(), Qt::ISODate);
    app->setProperty(LOCALE_DATE_PROPERTY, locale.toString(buildDate, QLocale::LongFormat));
}

} // namespace korvane
