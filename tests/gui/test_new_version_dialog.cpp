// What a user sees of the new-version offer: the header card with its strip and the logo, and
// the offered version, in more than one language and with the program's own fonts.

#include "new_version_dialog.h"
#include "support/gui/desktop_fixture.h"
#include "support/gui/widget_room.h"
#include "view_manager.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>

using korvane::test::crampedWidgets;
using korvane::test::loadGuiResourcesAndFonts;
using korvane::test::saveScreenshot;
using korvane::test::ScopedLanguage;

namespace {

// Set as the program's version. The record below is built one past it, at 12301.
constexpr int programVersion = 12300;
constexpr int waitMs = 5000;
// The card fill and the two ends of its bottom strip as the test expects them painted.
const QColor CARD(54, 58, 69);
const QColor STRIP_TOP(0xE4, 0xE7, 0xED);
const QColor STRIP_BOTTOM(0xF0, 0xF3, 0xFA);

// Compares red, green and blue within the tolerance and ignores alpha.
bool near(QColor seen, QColor expected, int tolerance = 2)
{
    return qAbs(seen.red() - expected.red()) <= tolerance &&
           qAbs(seen.green() - expected.green()) <= tolerance &&
           qAbs(seen.blue() - expected.blue()) <= tolerance;
}

/// Pixels of `area` in `image` lighter than `lightness` (0 to 255): nearly white by default.
int lightPixels(const QImage& image, const QRect& area, int lightness = 230)
{
    // QRect's right() and bottom() are inclusive, so the loops cover the whole area.
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            count += QColor(image.pixel(x, y)).lightness() > lightness ? 1 : 0;
    return count;
}

} // namespace

class TestNewVersionDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void headerCardAndOfferedVersion_data();
    void headerCardAndOfferedVersion();
};

void TestNewVersionDialog::initTestCase()
{
    loadGuiResourcesAndFonts();
    qApp->setProperty("APPLICATION_VERSION_INT", programVersion);
}

void TestNewVersionDialog::headerCardAndOfferedVersion_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("changelog");
    QTest::addColumn<QString>("shown");

    // Each row gives the language, the offered version, the change log and the exact label text
    // expected. An empty "shown" means the label must be hidden.
    QTest::newRow("English") << "eng"
                             << "9.9.9"
                             << "Fixes."
                             << "Version 9.9.9";
    QTest::newRow("Russian, without a change log") << "rus"
                                                   << "9.9.9"
                                                   << ""
                                                   << "Версия 9.9.9";
    QTest::newRow("Russian, with a change log") << "rus"
                                                << "9.9.9"
                                                << "Fixes."
                                                << "Версия 9.9.9";
    QTest::newRow("German, without a change log") << "ger"
                                                  << "9.9.9"
                                                  << ""
                                                  << "Version 9.9.9";
    QTest::newRow("German, with a change log") << "ger"
                                               << "9.9.9"
                                               << "Fixes."
                                               << "Version 9.9.9";
    // Tags in the version must appear literally, so the label is not treated as rich text.
    QTest::newRow("markup stays text") << "eng"
                                       << "<b>9.9</b>"
                                       << ""
                                       << "Version <b>9.9</b>";
    // A whitespace-only version hides the label.
    QTest::newRow("no version given") << "eng"
                                      << "  "
                                      << "Fixes."
                                      << "";
}

void TestNewVersionDialog::headerCardAndOfferedVersion()
{
    QFETCH(QString, language);
    QFETCH(QString, version);
    QFETCH(QString, changelog);
    QFETCH(QString, shown);
    const ScopedLanguage texts(language);
    // Fails the row if the language's translations could not be loaded.
    QVERIFY(texts.isLoaded());

    LastVersionGettingResult record;
    record.code = 0;
    record.version = version;
    // One above programVersion, so the record describes a newer version.
    record.versionInt = programVersion + 1;
    record.url = QStringLiteral("https://127.0.0.1:1/korvane_9.9.9_amd64.deb");
    record.changelog = changelog;

    NewVersionDialog dialog;
    // Its fonts as the program sets them.
    ViewManager::usePageFonts({&dialog});
    // Confirms the program's font really resolved, which needs the fonts loaded in initTestCase.
    QCOMPARE(QFontInfo(dialog.font()).family(), QStringLiteral("Montserrat"));
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("offeredVersionLabel"));
    auto* card = dialog.findChild<QWidget*>(QStringLiteral("logoBackground"));
    auto* logo = dialog.findChild<QLabel*>(QStringLiteral("label_5"));
    QVERIFY(label && card && logo);
    QImage picture;
    QStringList cramped;
    bool looked = false;
    // The offer is modal: it is looked at from inside, then put off with "Install later".
    QTimer look;
    // checkUpdate shows the dialog modally and blocks, so the checks run from this timer inside
    // its event loop, once only.
    look.setInterval(5);
    connect(&look, &QTimer::timeout, this, [&] {
        if (!dialog.isVisible() || looked)
            return;
        looked = true;
        // Grabbed before the click, which closes the dialog.
        picture = dialog.grab().toImage();
        cramped = crampedWidgets(&dialog);
        // The data tag becomes part of a file name. For example, "Russian, with a change log"
        // becomes "Russian_with_a_change_log", giving
        // "new_version_dialog_rus_Russian_with_a_change_log".
        QString tag = QString::fromLatin1(QTest::currentDataTag()).remove(QLatin1Char(','));
        saveScreenshot(&dialog,
                       QStringLiteral("new_version_dialog_%1_%2")
                           .arg(language, tag.replace(QLatin1Char(' '), QLatin1Char('_'))));
        QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("pushButtonSetupLater")),
                          Qt::LeftButton);
    });
    look.start();
    // This is the fallback if the poller never clicks. Rejecting the dialog ends checkUpdate, so
    // the test cannot hang.
    QTimer::singleShot(waitMs, &dialog, &QDialog::reject);
    // Putting the offer off makes checkUpdate return false.
    QVERIFY(!dialog.checkUpdate(record));
    QVERIFY(looked);
    // An empty list means no widget was found cramped.
    QCOMPARE(cramped, QStringList());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("KORVANE"));

    // The offered version, as plain text on the card under the logo.
    QCOMPARE(label->isVisibleTo(&dialog), !shown.isEmpty());
    const QRect cardArea = card->geometry();
    if (!shown.isEmpty()) {
        QCOMPARE(label->text(), shown);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // The label is mapped into dialog coordinates so its area matches pixels of the grabbed
        // picture.
        const QRect textArea(label->mapTo(&dialog, QPoint()), label->size());
        QVERIFY(cardArea.contains(textArea));
        // The label is wide enough for its whole text, so the version is not cut.
        QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
        // Small white text: its smoothed strokes are light rather than white.
        QVERIFY2(lightPixels(picture, textArea, 180) > 20,
                 "the version is drawn light on the card");
    }

    // The painted card: its colour everywhere but a graded strip along its bottom edge, and the
    // white logo on it.
    QVERIFY(near(picture.pixel(cardArea.left() + 4, cardArea.top() + 4), CARD));
    // Samples sit 4 pixels inside the card's edges, clear of the bottom strip.
    QVERIFY(near(picture.pixel(cardArea.right() - 4, cardArea.center().y()), CARD));
    // The strip is read at its top row, bottom() - 2, and its last row, bottom(). A 6-unit
    // tolerance allows for the grading between them.
    const QColor stripTop = picture.pixel(cardArea.left() + 4, cardArea.bottom() - 2);
    const QColor stripBottom = picture.pixel(cardArea.left() + 4, cardArea.bottom());
    QVERIFY2(near(stripTop, STRIP_TOP, 6), qPrintable(stripTop.name()));
    QVERIFY2(near(stripBottom, STRIP_BOTTOM, 6), qPrintable(stripBottom.name()));
    // The logo is mapped into dialog coordinates to read it from the picture.
    const QRect logoArea(logo->mapTo(&dialog, QPoint()), logo->size());
    // More than a tenth of the logo's area must be near white. For example, a 100 × 50 logo needs
    // over 500 light pixels.
    QVERIFY(lightPixels(picture, logoArea) > logoArea.width() * logoArea.height() / 10);
}

int main(int argc, char** argv)
{
    // Widgets need a QApplication to exist before the test object runs.
    QApplication app(argc, argv);
    TestNewVersionDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_new_version_dialog.moc"
