/*
 * Paints the server button by hand: a white rounded outline, a framed flag centred vertically on
 * the left, the stored server name cut to fit before the chevron, and the chevron picture from the
 * resources. Each paint also fixes the button's height from its font.
 */
#include "server_selection_pushbutton.h"

#include <QFontMetrics>
#include <QPainter>

namespace {

const int CORNER_RADIUS = 28;
const int FLAG_LEFT = 20;
const int TEXT_GAP = 40;
const int CHEVRON_RIGHT_MARGIN = 20;
// The button is as tall as its font plus this much room above and below the text.
const int VERTICAL_ROOM = 36;
const QSize CHEVRON_DRAWN_SIZE(8, 11);
const QColor BORDER_COLOUR(227, 229, 230);
const QColor FLAG_FRAME_COLOUR(QStringLiteral("#A4ADC2"));
const QColor TEXT_COLOUR(136, 136, 136);

} // namespace

ServerSelectionPushButton::ServerSelectionPushButton(QWidget* parent) : QPushButton(parent) {}

void ServerSelectionPushButton::setPixmap(const QPixmap& picture)
{
    pixmap = picture;
}

void ServerSelectionPushButton::setServerText(const QString& serverText)
{
    text = serverText;
}

QString ServerSelectionPushButton::serverText() const
{
    return text;
}

QSize ServerSelectionPushButton::pixmapSize() const
{
    return pictureSize;
}

QSize ServerSelectionPushButton::shevronSize() const
{
    return chevronSize;
}

// Every position follows the current size: a button 300 wide and 56 high puts the flag frame 17
// pixels down, the text at x 68 and the chevron at x 265.
void ServerSelectionPushButton::paintEvent(QPaintEvent*)
{
    const int w = width();
    const int h = height();
    QPainter painter(this);
    painter.fillRect(0, 0, w, h, Qt::transparent);

    painter.setBrush(Qt::white);
    painter.setPen(QPen(BORDER_COLOUR, 1));
    painter.drawRoundedRect(QRect(0, 0, w, h), CORNER_RADIUS, CORNER_RADIUS, Qt::AbsoluteSize);

    const int top = (h - pictureSize.height()) / 2;
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(FLAG_LEFT, top, pictureSize.width() + 5, pictureSize.height() + 2,
                     FLAG_FRAME_COLOUR);
    if (!pixmap.isNull())
        painter.drawPixmap(
            QRect(FLAG_LEFT + 1, top + 1, pictureSize.width() + 3, pictureSize.height()), pixmap);

    const QFontMetrics metrics = fontMetrics();
    const int textX = pictureSize.width() + TEXT_GAP;
    const int baseline = (h - metrics.height()) / 2 + metrics.ascent();
    const int chevronX = (w - CHEVRON_RIGHT_MARGIN) - chevronSize.width();
    // The text gets only the room up to the chevron, so a long name ends in an ellipsis instead of
    // running under it.
    const QString shown = metrics.elidedText(text, Qt::ElideRight, chevronX - textX);
    painter.setPen(TEXT_COLOUR);
    painter.drawText(textX, baseline, shown);

    const QPixmap chevron(QStringLiteral(":/pictures/icon-chevron.png"));
    if (!chevron.isNull()) {
        const QSize half(qRound(chevron.width() / 2.0), qRound(chevron.height() / 2.0));
        const int chevronY = (h - half.height() / 2) / 2;
        painter.drawPixmap(QRect(QPoint(chevronX, chevronY), CHEVRON_DRAWN_SIZE), chevron);
    }

    // Recomputed on every paint, so a changed font changes the height at the next paint; a font 20
    // high gives 56.
    setFixedHeight(metrics.height() + VERTICAL_ROOM);
}
