/*
 * Draws a radio button from resource pictures: four sets of side, body and center images, chosen
 * by checked state and by side. Every picture is scaled to one height, the font's point size plus
 * 20, with its width kept in proportion. The button is laid out as a left end, a tiled body wide
 * enough for the widest possible text, and a right end.
 */
#include "designed_radio_button.h"

#include <QPainter>
#include <algorithm>

namespace {

const int HEIGHT_ABOVE_TEXT = 20;
const int RIGHT_BUTTON_EXTRA_WIDTH = 10;
const char CHECKED_TEXT_COLOR[] = "#888888";

DesignedRadioButton::ButtonPixmap loadLook(const QString& look)
{
    // Each look is a folder named after it, holding its name with _side, _body and _center
    // appended, e.g. :/pictures/buttons/selected_left/selected_left_side.png.
    const QString folder = QStringLiteral(":/pictures/buttons/%1/%1_").arg(look);
    return {QPixmap(folder + QStringLiteral("side.png")),
            QPixmap(folder + QStringLiteral("body.png")),
            QPixmap(folder + QStringLiteral("center.png"))};
}

} // namespace

DesignedRadioButton::DesignedRadioButton(QWidget* parent)
    : QRadioButton(parent), m_selectedLeft(loadLook(QStringLiteral("selected_left"))),
      m_selectedRight(loadLook(QStringLiteral("selected_right"))),
      m_unselectedLeft(loadLook(QStringLiteral("unselected_left"))),
      m_unselectedRight(loadLook(QStringLiteral("unselected_right")))
{
}

int DesignedRadioButton::side() const
{
    return m_side;
}

const DesignedRadioButton::ButtonPixmap& DesignedRadioButton::currButtonPixmaps() const
{
    const bool left = m_side == 0;
    if (isChecked())
        return left ? m_selectedLeft : m_selectedRight;
    return left ? m_unselectedLeft : m_unselectedRight;
}

const QPixmap& DesignedRadioButton::leftPixmap() const
{
    return m_side == 0 ? currButtonPixmaps().side : currButtonPixmaps().center;
}

const QPixmap& DesignedRadioButton::rightPixmap() const
{
    return m_side == 0 ? currButtonPixmaps().center : currButtonPixmaps().side;
}

int DesignedRadioButton::estimateTextHeight() const
{
    return font().pointSize();
}

int DesignedRadioButton::requiredHeight() const
{
    return estimateTextHeight() + HEIGHT_ABOVE_TEXT;
}

int DesignedRadioButton::requiredWidthByOriginal(int width, int height) const
{
    if (height <= 0)
        return 0;
    // Example: a 30x40 picture with a 12-point font (height 32) becomes 30*32/40 = 24 wide, and
    // the +0.5 rounds to the nearest pixel. A zero height gives 0 instead of dividing by zero.
    return static_cast<int>(width * (static_cast<double>(requiredHeight()) / height) + 0.5);
}

int DesignedRadioButton::scaledWidth(const QPixmap& pixmap) const
{
    return requiredWidthByOriginal(pixmap.width(), pixmap.height());
}

int DesignedRadioButton::drawScaledPixmap(int x, int y, QPainter& painter,
                                          const QPixmap& pixmap) const
{
    const int width = scaledWidth(pixmap);
    painter.drawPixmap(x, y, width, requiredHeight(), pixmap);
    return width;
}

int DesignedRadioButton::estimateTextWidth() const
{
    const QFontMetrics metrics = fontMetrics();
    int widest = 0;
    // The login page's two labels are measured as well, so buttons labelled with either of them
    // come out equally wide.
    for (const QString& text : {tr("label.email"), tr("label.code"), this->text()})
        widest = std::max(widest, metrics.horizontalAdvance(text));
    return widest;
}

void DesignedRadioButton::resizeByContent()
{
    int width = scaledWidth(leftPixmap()) + m_textSpacingLeft + estimateTextWidth() +
                m_textSpacingRight + scaledWidth(rightPixmap());
    if (m_side == 1)
        width += RIGHT_BUTTON_EXTRA_WIDTH;
    const QSize size(width, requiredHeight());
    resize(size);
    // Also set as the minimum, so a layout cannot squeeze the pictures below their drawn size.
    setMinimumSize(size);
}

void DesignedRadioButton::paintEvent(QPaintEvent*)
{
    const int bodyWidth = m_textSpacingRight + m_textSpacingLeft + estimateTextWidth();
    QPainter painter(this);
    int x = drawScaledPixmap(0, 0, painter, leftPixmap());
    // A body that scales to nothing still moves on, so the tiling always ends.
    for (int i = 0; i < bodyWidth;)
        i += std::max(1, drawScaledPixmap(x + i, 0, painter, currButtonPixmaps().body));
    x += bodyWidth;
    drawScaledPixmap(x, 0, painter, rightPixmap());

    painter.setFont(font());
    const int pointSize = font().pointSize();
    const int textX = scaledWidth(leftPixmap()) + m_textSpacingLeft;
    // Example: with pointSize 12 and a height of 32, the baseline is 12 + 10 = 22, centring a text
    // about pointSize pixels tall.
    const int baseline = pointSize + (requiredHeight() - pointSize) / 2;
    // Unchecked text keeps the painter's default pen.
    if (isChecked())
        painter.setPen(QColor(CHECKED_TEXT_COLOR));
    painter.drawText(textX, baseline, text());
}

bool DesignedRadioButton::hitButton(const QPoint& pos) const
{
    return rect().contains(pos);
}
