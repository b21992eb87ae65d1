// The painted radio button and the style loader on real widgets.

#include "designed_radio_button.h"
#include "resources/gui_resources.h"
#include "style_loader.h"
#include "support/gui/desktop_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTranslator>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// The checked look's text colour, compared exactly below.
const QColor CHECKED_TEXT(0x88, 0x88, 0x88);

QImage picture(const QString& path)
{
    // Converting to ARGB32 lets picture pixels compare directly with pixels of the grabbed widget
    // in the same format.
    return QImage(path).convertToFormat(QImage::Format_ARGB32);
}

/// The darkest pixel of a region, by lightness.
QColor darkest(const QImage& image, const QRect& region)
{
    // Starting from white, any darker pixel replaces it; an empty region returns white, and among
    // equally light pixels the first found wins.
    QColor dark = Qt::white;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.lightness() < dark.lightness())
                dark = c;
        }
    return dark;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    // Fails when the file cannot be opened or only part of the data is written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

} // namespace

class TestSpareComponents : public QObject
{
    Q_OBJECT

private slots:
    void radioButtonLooks_data()
    {
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("look");
        // The look names a folder of pictures under :/pictures/buttons.
        QTest::newRow("checked") << true << "selected_left";
        QTest::newRow("unchecked") << false << "unselected_left";
    }

    void radioButtonLooks()
    {
        QFETCH(bool, checked);
        QFETCH(QString, look);
        DesignedRadioButton button;
        button.setText(QStringLiteral("Ab"));
        button.setChecked(checked);
        button.resizeByContent();

        // The expected height is the point size plus 20: a 10-point font gives 30.
        const int height = button.font().pointSize() + 20;
        const QString folder = QStringLiteral(":/pictures/buttons/%1/%1_").arg(look);
        const QImage side = picture(folder + "side.png");
        const QImage body = picture(folder + "body.png");
        const QImage center = picture(folder + "center.png");
        // Scales a picture to the button height keeping its aspect ratio and rounding: a 12×40
        // side at height 30 gives 9.
        const auto scaled = [height](const QImage& p) {
            return int(p.width() * (double(height) / p.height()) + 0.5);
        };
        // The text area is the wider of these two words, not the width of the button's own text
        // "Ab".
        const int textWidth = qMax(button.fontMetrics().horizontalAdvance("Email"),
                                   button.fontMetrics().horizontalAdvance("Code"));
        QCOMPARE(button.size(), QSize(scaled(side) + textWidth + scaled(center), height));
        // The button is fixed at the size it computed.
        QCOMPARE(button.minimumSize(), button.size());

        const QImage shot = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        korvane::test::saveScreenshot(&button,
                                      QStringLiteral("designed_radio_button_%1").arg(look));
        // Past the short text the body shows through: it is the look's own body picture.
        const int ownTextEnd = scaled(side) + button.fontMetrics().horizontalAdvance("Ab");
        // Halfway between the end of "Ab" and the end of the text area; the next check keeps this
        // column off the text.
        const int freeColumn = (ownTextEnd + scaled(side) + textWidth) / 2;
        QVERIFY(freeColumn > ownTextEnd + 1);
        // Column 1 of the body picture stands for the body, clear of any edge.
        QCOMPARE(shot.pixelColor(freeColumn, height / 2), body.pixelColor(1, body.height() / 2));
        // The outer end is the look's rounded side, the inner end its centre piece.
        QCOMPARE(shot.pixelColor(scaled(side) / 2, height / 2),
                 side.pixelColor(side.width() / 2, side.height() / 2));
        QCOMPARE(shot.pixelColor(shot.width() - scaled(center) / 2, height / 2),
                 center.pixelColor(center.width() / 2, center.height() / 2));
        // A checked button writes its text in grey, an unchecked one in the default black.
        const QColor ink = darkest(shot, QRect(scaled(side), 0, ownTextEnd - scaled(side), height));
        if (checked)
            QCOMPARE(ink, CHECKED_TEXT);
        else
            QVERIFY2(ink.lightness() < 0x40, qPrintable(ink.name()));
    }

    void radioButtonTogglesAnywhere_data()
    {
        QTest::addColumn<double>("where");
        // Fractions of the width; the click lands 2 pixels above the bottom, near the rim.
        QTest::newRow("outer end") << 0.05;
        QTest::newRow("text") << 0.4;
        QTest::newRow("inner end") << 0.95;
    }

    void radioButtonTogglesAnywhere()
    {
        QFETCH(double, where);
        QWidget window;
        auto* button = new DesignedRadioButton(&window);
        button->setObjectName("designedRadioButton");
        button->setText(QStringLiteral("Email"));
        button->resizeByContent();
        // The 20-pixel margin keeps the whole button inside the window.
        window.resize(button->size() + QSize(20, 20));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!button->isChecked());
        QTest::mouseClick(button, Qt::LeftButton, {},
                          QPoint(int(button->width() * where), button->height() - 2));
        QVERIFY(button->isChecked());
    }

    void styleLoaderReloadsOnItsKeyOnly_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("reloaded");
        QTest::addColumn<QString>("typed");
        QTest::newRow("reload key") << int(Qt::Key_F5) << int(Qt::NoModifier) << true << "";
        // A held modifier still triggers the reload.
        QTest::newRow("reload key with a modifier")
            << int(Qt::Key_F5) << int(Qt::ControlModifier) << true << "";
        QTest::newRow("a letter reaches the field")
            << int(Qt::Key_A) << int(Qt::NoModifier) << false << "a";
        QTest::newRow("another function key")
            << int(Qt::Key_F6) << int(Qt::NoModifier) << false << "";
    }

    void styleLoaderReloadsOnItsKeyOnly()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, reloaded);
        QFETCH(QString, typed);
        QTemporaryDir dir;
        const QString file = dir.filePath("style.qss");
        const QByteArray first = "QLineEdit { color: #123456; }";
        const QByteArray second = "QLineEdit { color: #654321; }";
        QVERIFY(writeFile(file, first));
        // Attaching applies the file at once, as the next check shows.
        StyleLoader::attach(file, QKeySequence(Qt::Key_F5));
        QCOMPARE(qApp->styleSheet(), QString::fromUtf8(first));

        QWidget window;
        auto* field = new QLineEdit(&window);
        field->setObjectName("field");
        (new QVBoxLayout(&window))->addWidget(field);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Only a reload can pick up this second content.
        QVERIFY(writeFile(file, second));
        // The reload key leaves the field empty, while a letter reaches the field.
        QTest::keyClick(field, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(qApp->styleSheet(), QString::fromUtf8(reloaded ? second : first));
        QCOMPARE(field->text(), typed);
    }

    void styleLoaderKeepsTheStyleOfAnUnreadableFile()
    {
        qApp->setStyleSheet(QStringLiteral("QLabel { color: red; }"));
        // An unreadable path leaves the style that was already set.
        StyleLoader::attach(QStringLiteral("/nonexistent/style.qss"), QKeySequence(Qt::Key_F5));
        QCOMPARE(qApp->styleSheet(), QStringLiteral("QLabel { color: red; }"));
    }

    void styleLoaderAppliesTheCompiledInStyle()
    {
        // Read separately, so the applied style is compared with the file's real content.
        QFile compiled(StyleLoader::defaultStyleFile());
        QVERIFY(compiled.open(QIODevice::ReadOnly));
        StyleLoader::attach(StyleLoader::defaultStyleFile(), QKeySequence(Qt::Key_F5));
        QCOMPARE(qApp->styleSheet(), QString::fromUtf8(compiled.readAll()));
    }

    void cleanup()
    {
        // Each test attaches loaders of its own.
        qDeleteAll(qApp->findChildren<StyleLoader*>(QString(), Qt::FindDirectChildrenOnly));
        qApp->setStyleSheet(QString());
    }
};

int main(int argc, char** argv)
{
    // Resources are registered before the application and the translator use them.
    korvane::initGuiResources();
    QApplication app(argc, argv);
    // The button measures its own texts as a user sees them.
    QTranslator english;
    // Exit code 1 fails the run rather than measuring untranslated text.
    if (!english.load(QStringLiteral(":/translations/eng")))
        return 1;
    QCoreApplication::installTranslator(&english);
    TestSpareComponents test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_spare_components.moc"
