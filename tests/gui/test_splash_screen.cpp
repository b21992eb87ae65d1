// The splash page as its form builds it, in two languages.

#include "splash_screen.h"
#include "support/gui/desktop_fixture.h"
#include "waiting_indicator.h"

#include <QFontInfo>
#include <QLabel>
#include <QtTest>

using namespace korvane::test;

class TestSplashScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void showsLogoSpinnerAndLoadingText_data();
    void showsLogoSpinnerAndLoadingText();
};

void TestSplashScreen::initTestCase()
{
    // The fonts must be loaded for the Montserrat check below to pass.
    loadGuiResourcesAndFonts();
}

void TestSplashScreen::showsLogoSpinnerAndLoadingText_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("loading");
    QTest::newRow("eng") << "eng"
                         << "Loading...";
    QTest::newRow("rus") << "rus"
                         << "Загрузка...";
}

void TestSplashScreen::showsLogoSpinnerAndLoadingText()
{
    QFETCH(QString, language);
    QFETCH(QString, loading);
    ScopedLanguage translation(language);
    // The expected texts are translations, so the language must actually be loaded.
    QVERIFY(translation.isLoaded());

    Gui::SplashScreen page;
    // 360×550 is the size the page is shown at.
    page.resize(360, 550);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    auto* text = page.findChild<QLabel*>(QStringLiteral("labelConnecting"));
    QVERIFY(text);
    QCOMPARE(text->text(), loading);
    QVERIFY(text->isVisible());
    // QFontInfo reports the font actually used, so a fallback family fails this check.
    QCOMPARE(QFontInfo(text->font()).family(), QStringLiteral("Montserrat"));

    for (const char* name : {"labelShield", "labelTextLogo"}) {
        auto* picture = page.findChild<QLabel*>(QLatin1String(name));
        QVERIFY2(picture && picture->isVisible(), name);
        // Each logo is a pixmap with no text.
        QVERIFY2(!picture->pixmap(Qt::ReturnByValue).isNull(), name);
        QVERIFY2(picture->text().isEmpty(), name);
    }
    auto* spinner = page.findChild<Gui::WaitingIndicator*>(QStringLiteral("indicator_1"));
    QVERIFY(spinner && spinner->isVisible());
    QCOMPARE(spinner->size(), QSize(48, 48));

    // The gradient paints the page: dark blue at the top, lighter violet at the bottom.
    const QImage shot = page.grab().toImage();
    // Samples sit just inside the top and bottom edges, clear of the centred content.
    const QColor top = shot.pixelColor(5, 2);
    const QColor bottom = shot.pixelColor(5, shot.height() - 3);
    QVERIFY2(top.blue() < 80 && top.red() < 40, qPrintable(top.name()));
    QVERIFY2(bottom.red() > 60 && bottom.blue() > 80, qPrintable(bottom.name()));

    // An empty result means the screenshot was not saved.
    QVERIFY(!saveScreenshot(&page, QStringLiteral("splash_screen_") + language).isEmpty());
}

QTEST_MAIN(TestSplashScreen)
#include "test_splash_screen.moc"
