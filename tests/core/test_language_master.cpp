/*
 * Tests a language master that lists five translations, swaps the application's translator, sets a
 * date string property formatted in the chosen locale and stores the chosen language. The
 * in-process tests share one application, so they work in temporary user folders cleared before
 * each test and remove every installed translator after it. The startup choice runs in a separate
 * probe process with its own environment, working folder, language.txt and settings file; the test
 * reads back the values the probe reports and the settings file it leaves.
 */
#include "language_master.h"
#include "probe_run.h"
#include "settings.h"
#include "support/temporary_user_dirs.h"

#include <QtTest>

#include <memory>

using korvane::LanguageMaster;
using korvane::Settings;

// Needed so QLocale::Language can be a column of test data.
Q_DECLARE_METATYPE(QLocale::Language)

namespace {

// While no installed translator knows this key, translate returns the key itself.
const char* const PROBE_KEY = "label.probe";

/// The probe text of each test translation; Spanish has none, so its key shows.
QString probeText(const QString& shortName)
{
    // A name missing from the map yields an empty string.
    static const QMap<QString, QString> texts{{"eng", "Hello"},
                                              {"rus", QStringLiteral("Привет")},
                                              {"fra", "Bonjour"},
                                              {"ger", "Hallo"},
                                              {"spa", PROBE_KEY}};
    return texts.value(shortName);
}

// Looks the key up through whatever translators the application has installed.
QString translatedProbe()
{
    return QCoreApplication::translate("QObject", PROBE_KEY);
}

} // namespace

class TestLanguageMaster : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<korvane::test::TemporaryUserDirs> m_dirs;

    /// The language the store holds, read from the file as another process wrote it.
    QString storedLanguage() const
    {
        // A missing or unreadable settings file gives an empty language.
        QFile file(m_dirs->settingsFile());
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        // MultilineOption lets ^ and $ match at each line of the file; without a match the capture
        // is empty.
        const QRegularExpression line(QStringLiteral("^selected_language=(.*)$"),
                                      QRegularExpression::MultilineOption);
        return line.match(QString::fromUtf8(file.readAll())).captured(1);
    }

private slots:
    void initTestCase()
    {
        m_dirs = std::make_unique<korvane::test::TemporaryUserDirs>();
        QVERIFY(m_dirs->isValid());
        // The expected date strings below are this build date, 20 January 2021, written out in
        // each locale.
        QCoreApplication::instance()->setProperty("AppBuildDate", QStringLiteral("2021-01-20"));
    }

    void init() { m_dirs->clear(); }

    // Each master leaves its translator with the application; the next test starts without.
    void cleanup() { qDeleteAll(QCoreApplication::instance()->findChildren<QTranslator*>()); }

    void tableHoldsTheFiveLanguages()
    {
        Settings settings;
        LanguageMaster master(settings);
        const auto& infos = master.getLanguageInfos();
        // The order of the table fixes the indexes checked below: eng is 0, ger 3, spa 4.
        QCOMPARE(infos.size(), 5);
        const QStringList names{"eng", "rus", "fra", "ger", "spa"};
        const QStringList displayNames{"English", QStringLiteral("Русский"),
                                       QStringLiteral("Français"), "Deutsch",
                                       QStringLiteral("Español")};
        const QList<QLocale> locales{QLocale(QLocale::English, QLocale::UnitedStates),
                                     QLocale(QLocale::Russian, QLocale::RussianFederation),
                                     QLocale(QLocale::French, QLocale::France),
                                     QLocale(QLocale::German, QLocale::Germany),
                                     QLocale(QLocale::Spanish, QLocale::Spain)};
        for (int i = 0; i < infos.size(); ++i) {
            QCOMPARE(infos.at(i).shortName, names.at(i));
            QCOMPARE(infos.at(i).displayName, displayNames.at(i));
            QCOMPARE(infos.at(i).locale, locales.at(i));
            QCOMPARE(infos.at(i).translationPath, ":/translations/" + names.at(i));
        }
        QVERIFY2(translatedProbe() == PROBE_KEY, "nothing is installed before a choice");
    }

    void indexLookups_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::newRow("ger") << "ger" << 3;
        QTest::newRow("eng") << "eng" << 0;
        // Lookup by name is an exact match: capitals, a trailing line break, an empty name or
        // another code all give -1.
        QTest::newRow("capitals") << "GER" << -1;
        QTest::newRow("with line break") << "ger\n" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("unknown") << "deu" << -1;
    }

    void indexLookups()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        Settings settings;
        LanguageMaster master(settings);
        QCOMPARE(master.getLanguageIndexByName(name), index);
        QCOMPARE(master.getLanguageIndex(QLocale::Spanish), 4);
        // A language with no entry in the table gives -1.
        QCOMPARE(master.getLanguageIndex(QLocale::Japanese), -1);
    }

    void switchSwapsTranslationDateAndSetting_data()
    {
        QTest::addColumn<QLocale::Language>("language");
        QTest::addColumn<QString>("shortName");
        QTest::addColumn<QString>("date");
        QTest::newRow("English") << QLocale::English << "eng"
                                 << "Wednesday, January 20, 2021";
        QTest::newRow("Russian") << QLocale::Russian << "rus"
                                 << QStringLiteral("среда, 20 января 2021 г.");
        QTest::newRow("German") << QLocale::German << "ger"
                                << "Mittwoch, 20. Januar 2021";
        // The Spanish probe text is its key, yet the date and the stored setting still change.
        QTest::newRow("Spanish, whose translation does not load")
            << QLocale::Spanish << "spa" << QStringLiteral("miércoles, 20 de enero de 2021");
        QTest::newRow("French again") << QLocale::French << "fra"
                                      << "mercredi 20 janvier 2021";
    }

    void switchSwapsTranslationDateAndSetting()
    {
        QFETCH(QLocale::Language, language);
        QFETCH(QString, shortName);
        QFETCH(QString, date);
        Settings settings;
        LanguageMaster master(settings);
        // French is installed first, so each row checks that a translation is replaced, not merely
        // added.
        master.changeLanguage(QLocale::French);
        QCOMPARE(translatedProbe(), QStringLiteral("Bonjour"));

        master.changeLanguage(language);
        QCOMPARE(translatedProbe(), probeText(shortName));
        QCOMPARE(QCoreApplication::instance()->property("AppLocaleDateString").toString(), date);
        QCOMPARE(settings.getSelectedLanguage(), shortName);
        // A fresh Settings reads from the store, showing the choice was written and not just kept
        // in memory.
        QCOMPARE(Settings().getSelectedLanguage(), shortName);
        // The default QLocale stays the system one, whatever language is chosen.
        QCOMPARE(QLocale(), QLocale::system());
    }

    void unknownLanguageChangesNothing()
    {
        Settings settings;
        LanguageMaster master(settings);
        master.changeLanguageByName("ger");
        const QString date =
            QCoreApplication::instance()->property("AppLocaleDateString").toString();
        // After German is chosen, none of these unknown languages or names changes the
        // translation, date or setting.
        master.changeLanguage(QLocale::Japanese);
        master.changeLanguageByName("GER");
        master.changeLanguageByName("fra\n");
        master.changeLanguageByName(QString());
        QCOMPARE(translatedProbe(), QStringLiteral("Hallo"));
        QCOMPARE(QCoreApplication::instance()->property("AppLocaleDateString").toString(), date);
        QCOMPARE(Settings().getSelectedLanguage(), QStringLiteral("ger"));
    }

    void startupChoice_data()
    {
        QTest::addColumn<QString>("file"); // "<none>", "<folder>" or the file's content
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("systemLocale");
        QTest::addColumn<QString>("expected");
        // Precedence as the rows show it: language.txt wins when it holds an exact code, then a
        // saved name, then the system locale, then English. For example "spa\n" is no exact code,
        // so saved "ger" wins; unknown "RUS" saved on a French system gives "fra".
        QTest::newRow("first start on a German system") << "<none>"
                                                        << ""
                                                        << "de_DE.UTF-8"
                                                        << "ger";
        QTest::newRow("first start on a Japanese system") << "<none>"
                                                          << ""
                                                          << "ja_JP.UTF-8"
                                                          << "eng";
        QTest::newRow("no locale at all") << "<none>"
                                          << ""
                                          << "C"
                                          << "eng";
        QTest::newRow("saved Russian beats English system") << "<none>"
                                                            << "rus"
                                                            << "en_US.UTF-8"
                                                            << "rus";
        QTest::newRow("unknown saved name, French system") << "<none>"
                                                           << "RUS"
                                                           << "fr_FR.UTF-8"
                                                           << "fra";
        QTest::newRow("file spa") << "spa"
                                  << ""
                                  << "en_US.UTF-8"
                                  << "spa";
        QTest::newRow("file beats saved") << "spa"
                                          << "rus"
                                          << "de_DE.UTF-8"
                                          << "spa";
        QTest::newRow("file with line break, saved") << "spa\n"
                                                     << "ger"
                                                     << "en_US.UTF-8"
                                                     << "ger";
        QTest::newRow("file with line break, French system") << "spa\n"
                                                             << ""
                                                             << "fr_FR.UTF-8"
                                                             << "fra";
        QTest::newRow("empty file") << ""
                                    << ""
                                    << "es_ES.UTF-8"
                                    << "spa";
        QTest::newRow("unknown code") << "xyz"
                                      << ""
                                      << "ru_RU.UTF-8"
                                      << "rus";
        QTest::newRow("code in capitals") << "SPA"
                                          << ""
                                          << "ja_JP.UTF-8"
                                          << "eng";
        // A folder at the file's path is ignored, so the saved French is used.
        QTest::newRow("folder named language.txt") << "<folder>"
                                                   << "fra"
                                                   << "C"
                                                   << "fra";
    }

    void startupChoice()
    {
        QFETCH(QString, file);
        QFETCH(QString, saved);
        QFETCH(QString, systemLocale);
        QFETCH(QString, expected);
        const QString work = m_dirs->path() + QStringLiteral("/work");
        // The working folder is rebuilt for each row, so no language.txt from an earlier row
        // remains.
        QDir(work).removeRecursively();
        QVERIFY(QDir().mkpath(work));
        const QString languageFile = work + QStringLiteral("/language.txt");
        if (file == "<folder>") {
            QVERIFY(QDir().mkpath(languageFile));
        } else if (file != "<none>") {
            QFile out(languageFile);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(file.toUtf8());
        }
        if (!saved.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(m_dirs->settingsFile()).absolutePath()));
            QFile store(m_dirs->settingsFile());
            QVERIFY(store.open(QIODevice::WriteOnly));
            // The setting is written in INI form, the way a settings store would hold it.
            store.write("[General]\nselected_language=" + saved.toUtf8() + "\n");
        }

        QProcessEnvironment env = m_dirs->environment();
        // LANGUAGE is dropped and LC_ALL, LC_MESSAGES and LANG all get the row's locale, so the
        // probe's system locale is set by the row alone.
        env.remove(QStringLiteral("LANGUAGE"));
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
            env.insert(QString::fromLatin1(name), systemLocale);
        const auto run = korvane::test::runProbe(korvane::test::probePath(),
                                                 {QStringLiteral("startup-language")}, env, work);
        // On failure the probe's error output is shown.
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errors));

        QCOMPARE(run.values.value("language"), expected);
        // Whichever source won, the probe stores the chosen language.
        QCOMPARE(storedLanguage(), expected);
        QCOMPARE(run.values.value("text"), probeText(expected));
        QVERIFY(!run.values.value("date").isEmpty());
        // After startup language.txt is gone if it was a file; only a folder of that name is left.
        QCOMPARE(QFileInfo::exists(languageFile), file == "<folder>");
    }
};

QTEST_GUILESS_MAIN(TestLanguageMaster)
#include "test_language_master.moc"
