/*
 * Paints the card behind page headers and footers in one of two looks chosen before it is shown.
 * The solid look fills the card with its colour and then has drawShadow() lay a gradient strip
 * along the bottom edge and repaint the card above that strip. The gradient look fills the card
 * with a vertical fade from an opaque tint at the top to the same tint fully transparent at the
 * bottom, with no strip.
 */
#include "logo_background_widget.h"

#include <QLinearGradient>
#include <QPainter>

namespace {

const QColor GRADIENT_START(QStringLiteral("#DCE2EF"));
const QColor GRADIENT_END(220, 226, 239, 0);
const QColor SHADOW_TOP(QStringLiteral("#E4E7ED"));
const QColor SHADOW_BOTTOM(QStringLiteral("#F0F3FA"));
const short SHADOW_HEIGHT = 3;
// The fill is drawn wider than the card; the widget clips it to its own area.
const double FILL_WIDTH_FACTOR = 2.5;

} // namespace

LogoBackgroundWidget::LogoBackgroundWidget(QWidget* parent) : QWidget(parent) {}

void LogoBackgroundWidget::setColor(QColor newColor)
{
    color = newColor;
}

void LogoBackgroundWidget::setGradient()
{
    gradient = true;
}

void LogoBackgroundWidget::paintEvent(QPaintEvent*)
{
    // Asks for a translucent background on every paint, so the gradient's transparent end shows
    // what lies under the widget.
    setAttribute(Qt::WA_TranslucentBackground);
    const int w = width();
    const int h = height();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(color);
    if (gradient) {
        QLinearGradient fade(w / 2.0, 0, w / 2.0, h);
        fade.setSpread(QGradient::PadSpread);
        fade.setColorAt(0, GRADIENT_START);
        fade.setColorAt(1, GRADIENT_END);
        painter.setBrush(fade);
    } else {
        painter.setBrush(color);
    }
    // Example: a card 300 wide gets a 750-wide rectangle, so its right edge and outline lie beyond
    // the widget's area.
    painter.drawRect(0, 0, static_cast<int>(w * FILL_WIDTH_FACTOR), h);
    // Only the solid look has the bottom strip; the gradient already fades out at the bottom.
    if (!gradient)
        drawShadow(painter, SHADOW_HEIGHT, 0.0, SHADOW_TOP, SHADOW_BOTTOM, 0.0, 1.0, 1.0, w, h);
}

void LogoBackgroundWidget::drawShadow(QPainter& painter, short stripHeight, double cornerRadius,
                                      QColor topColor, QColor bottomColor, double topStop,
                                      double bottomStop, double, double width, double height)
{
    painter.setPen(Qt::NoPen);
    // Example with height 60 and strip 3: the gradient runs from y 57 to y 60, and the stops 0 and
    // 1 span exactly that strip.
    QLinearGradient strip(width / 2, height - stripHeight, width / 2, height);
    strip.setColorAt(topStop, topColor);
    strip.setColorAt(bottomStop, bottomColor);
    painter.setBrush(strip);
    painter.drawRoundedRect(QRectF(QPointF(0, height - stripHeight), QPointF(width, height)), 0, 0,
                            Qt::RelativeSize);

    // The pen is still NoPen here, so the card inset by the strip height on every side is drawn
    // without an outline.
    painter.setBrush(color);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const int radius = static_cast<int>(cornerRadius);
    // Called with a corner radius of 0, so the card keeps square corners.
    painter.drawRoundedRect(QRectF(QPointF(stripHeight, stripHeight),
                                   QPointF(width - stripHeight, height - stripHeight)),
                            radius, radius, Qt::RelativeSize);
}
