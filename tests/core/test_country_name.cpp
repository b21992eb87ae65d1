/*
 * Checks that korvane::countryNameIn, given a region code and the locale that
 * LanguageMaster::localeOf picks for an interface language key, returns the country's name in that
 * language. It must return an empty string when the code names no country. Each row makes one call
 * and compares the result with QCOMPARE. The rows range from plain two-letter codes through letter
 * case, real countries in otherwise reserved letter ranges, private-use codes and malformed text.
 */
#include "country_name.h"
#include "language_master.h"

#include <QtTest>

class TestCountryName : public QObject
{
    Q_OBJECT

private slots:
    void namedInTheInterfaceLanguage_data();
    void namedInTheInterfaceLanguage();
};

// Every language of the interface names a real country in its own words; a code the locale
// data has no country for gives nothing, so the service's name stays.
void TestCountryName::namedInTheInterfaceLanguage_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("name");
    // "rus", "eng" and "ger" are the keys handed to localeOf; the expected names show them giving
    // Russian, English and German.
    QTest::newRow("German, Russian") << "de"
                                     << "rus" << QStringLiteral("Германия");
    QTest::newRow("German, English") << "de"
                                     << "eng"
                                     << "Germany";
    QTest::newRow("German, German") << "de"
                                    << "ger"
                                    << "Deutschland";
    // Letter case must not matter: "JP" is expected to give the same name that a lower-case code
    // would.
    QTest::newRow("upper case") << "JP"
                                << "rus" << QStringLiteral("Япония");
    // Qatar and Kosovo begin with Q and X, letters that also open private-use ranges, so a rule
    // that refused every Q or X code would fail these rows.
    QTest::newRow("Qatar: Q, yet not private") << "qa"
                                               << "eng"
                                               << "Qatar";
    QTest::newRow("Kosovo: X, yet in use") << "xk"
                                           << "eng"
                                           << "Kosovo";
    QTest::newRow("unknown region") << "zz"
                                    << "rus"
                                    << "";
    // Private-use codes are expected to come back empty, just like the unassigned zz and yy.
    QTest::newRow("private use, Q") << "qm"
                                    << "eng"
                                    << "";
    QTest::newRow("private use, X") << "xa"
                                    << "eng"
                                    << "";
    QTest::newRow("no such country") << "yy"
                                     << "eng"
                                     << "";
    // Only two-letter codes count: deu gives nothing even though it names Germany.
    QTest::newRow("three letters") << "deu"
                                   << "eng"
                                   << "";
    QTest::newRow("empty") << ""
                           << "eng"
                           << "";
    QTest::newRow("not letters") << "1."
                                 << "eng"
                                 << "";
}

void TestCountryName::namedInTheInterfaceLanguage()
{
    QFETCH(QString, code);
    QFETCH(QString, language);
    QFETCH(QString, name);
    QCOMPARE(korvane::countryNameIn(code, korvane::LanguageMaster::localeOf(language)), name);
}

QTEST_GUILESS_MAIN(TestCountryName)
#include "test_country_name.moc"
