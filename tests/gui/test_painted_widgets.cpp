// The current-server button and the background card as they paint themselves: the colours that
// carry meaning (the flag frame, the card's fill, its bottom shadow and its fade), the name cut
// before the chevron, and the button's height following its font.

#include "logo_background_widget.h"
#include "resources/gui_resources.h"
#include "server_selection_pushbutton.h"

#include <QFontMetrics>
#include <QImage>
#include <QtTest>

namespace {

const QColor FRAME(QStringLiteral("#A4ADC2"));

bool near(QColor a, QColor b, int tolerance = 6)
{
    // Nearly transparent pixels keep no meaningful colour.
    if (b.alpha() < 2 * tolerance)
        return a.alpha() <= 2 * tolerance;
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

QString describe(QColor c)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

/// Paints the widget as a shown window would, and returns what it drew.
QImage paint(QWidget& widget)
{
    widget.show();
    QTest::qWait(0);
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TestPaintedWidgets : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { korvane::initGuiResources(); }

    void buttonFramesTheFlag_data();
    void buttonFramesTheFlag();
    void buttonCutsALongNameBeforeTheChevron();
    void buttonHeightFollowsItsFont();
    void cardColours_data();
    void cardColours();
};

void TestPaintedWidgets::buttonFramesTheFlag_data()
{
    QTest::addColumn<bool>("withFlag");
    QTest::addColumn<QColor>("inside");
    QTest::newRow("flag") << true << QColor(Qt::red);
    QTest::newRow("no flag: an empty frame") << false << FRAME;
}

void TestPaintedWidgets::buttonFramesTheFlag()
{
    QFETCH(bool, withFlag);
    QFETCH(QColor, inside);
    ServerSelectionPushButton button;
    button.resize(320, 56);
    QFont font = button.font();
    font.setPixelSize(18);
    button.setFont(font);
    if (withFlag) {
        QPixmap flag(60, 45);
        flag.fill(Qt::red);
        button.setPixmap(flag);
    }
    button.setServerText(QStringLiteral("Frankfurt"));
    const QImage image = paint(button);
    const int top = (image.height() - button.pixmapSize().height()) / 2;

    // The frame: 33 x 24 at x 20, one pixel of it showing on every side of the flag.
    for (const QPoint& p :
         {QPoint(20, top + 5), QPoint(52, top + 5), QPoint(30, top), QPoint(30, top + 23)})
        QVERIFY2(near(image.pixelColor(p), FRAME), qPrintable(describe(image.pixelColor(p))));
    const QColor centre = image.pixelColor(36, top + 12);
    QVERIFY2(near(centre, inside), qPrintable(describe(centre)));
    // Outside the frame the pill is white.
    QVERIFY(near(image.pixelColor(60, 6), Qt::white));
}

void TestPaintedWidgets::buttonCutsALongNameBeforeTheChevron()
{
    ServerSelectionPushButton button;
    button.resize(220, 56);
    const QImage withoutName = paint(button);
    const QString name = QStringLiteral("A very long server name that never fits in the pill");
    button.setServerText(name);
    button.update();
    const QImage withName = paint(button);
    QCOMPARE(button.serverText(), name);

    // The name's columns are where the two paintings differ.
    int first = -1;
    int last = -1;
    for (int x = 0; x < withName.width(); ++x) {
        for (int y = 0; y < withName.height(); ++y) {
            if (withName.pixel(x, y) != withoutName.pixel(x, y)) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
        }
    }
    const int chevronX = button.width() - 20 - button.shevronSize().width();
    QVERIFY2(first >= 68 && last < chevronX,
             qPrintable(QStringLiteral("%1..%2").arg(first).arg(last)));
    // Cut, not dropped: the text reaches close to the chevron.
    QVERIFY2(last > chevronX - 25, qPrintable(QString::number(last)));
}

void TestPaintedWidgets::buttonHeightFollowsItsFont()
{
    QWidget page;
    page.setStyleSheet(QStringLiteral("QPushButton {font-weight: 500;font-size: 18px;}"));
    auto* button = new ServerSelectionPushButton(&page);
    button->setMinimumHeight(56);
    button->setMaximumHeight(56);
    page.resize(300, 120);
    paint(page);
    QTRY_COMPARE(button->height(), QFontMetrics(button->font()).height() + 36);
}

void TestPaintedWidgets::cardColours_data()
{
    QTest::addColumn<bool>("gradient");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QColor>("middle");
    QTest::addColumn<int>("bottomRow");
    QTest::addColumn<QColor>("bottom");
    QTest::addColumn<QColor>("rightEdge");

    const QColor blue(QStringLiteral("#DCE2EF"));
    // The solid look: the colour everywhere, a 3-pixel strip from #E4E7ED to #F0F3FA at the bottom.
    QTest::newRow("solid, never coloured: white")
        << false << QColor() << QSize(200, 60) << QColor(Qt::white) << 1 << QColor(0xF0, 0xF3, 0xFA)
        << QColor(Qt::white);
    QTest::newRow("solid, coloured, wider than tall")
        << false << blue << QSize(900, 40) << blue << 1 << QColor(0xF0, 0xF3, 0xFA) << blue;
    // The gradient look: no shadow; it fades to nothing at the bottom (the last row is the
    // outline in the card's colour).
    QTest::newRow("gradient") << true << blue << QSize(200, 200) << QColor(220, 226, 239, 128) << 4
                              << QColor(220, 226, 239, 0) << QColor(220, 226, 239, 128);
}

void TestPaintedWidgets::cardColours()
{
    QFETCH(bool, gradient);
    QFETCH(QColor, colour);
    QFETCH(QSize, size);
    QFETCH(QColor, middle);
    QFETCH(int, bottomRow);
    QFETCH(QColor, bottom);
    QFETCH(QColor, rightEdge);
    LogoBackgroundWidget card;
    if (colour.isValid())
        card.setColor(colour);
    if (gradient)
        card.setGradient();
    card.resize(size);
    const QImage image = paint(card);
    const int w = image.width();
    const int h = image.height();
    const QColor m = image.pixelColor(w / 2, h / 2);
    const QColor b = image.pixelColor(w / 2, h - bottomRow);
    const QColor r = image.pixelColor(w - 2, h / 2);
    QVERIFY2(near(m, middle, 10), qPrintable(describe(m)));
    QVERIFY2(near(b, bottom, 10), qPrintable(describe(b)));
    QVERIFY2(near(r, rightEdge, 10), qPrintable(describe(r)));
    if (!gradient) {
        const QColor stripTop = image.pixelColor(w / 2, h - 3);
        QVERIFY2(near(stripTop, QColor(0xE4, 0xE7, 0xED), 10), qPrintable(describe(stripTop)));
    }
}

QTEST_MAIN(TestPaintedWidgets)
#include "test_painted_widgets.moc"
