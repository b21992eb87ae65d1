/*
 * Paints the cells of the VPN server tree. A cell whose text is empty or ends in '%' is drawn as a
 * rounded load badge; any other cell is drawn as one line of rich text, elided to fit. The tree is
 * the delegate's Qt parent, and the provider supplies the badge width, font and margin. Every row
 * gets the same height from rowHeight, which also centres the badge vertically.
 */
#include "vpn_point_item_delegate.h"

#include "i_vpn_third_column_provider.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QPainter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTreeWidget>
#include <QtMath>

namespace {
// Extra left indent for titles that contain the server label.
constexpr int GROUP_TITLE_EXTRA_INDENT = 8;
// Added to the percentage font's line height to give the badge height.
constexpr int BADGE_EXTRA_HEIGHT = 12;
constexpr int BADGE_CORNER_RADIUS = 14;
constexpr int BADGE_TEXT_PIXEL_SIZE = 12;
// Distance from the badge top to the text line, before the ascent is added.
constexpr int BADGE_TEXT_TOP = 5;

// Shifts the badge text so that one, two and three digits sit alike in the badge.
int badgeTextShift(int load)
{
    // For example, load 5 shifts +1, 42 shifts 0, exactly 100 shifts -5 and 150 shifts -1; the
    // shift is added to the badge text's x.
    if (load <= 9)
        return 1;
    if (load == 100)
        return -5;
    if (load > 100)
        return -1;
    return 0;
}
} // namespace

// The tree becomes the delegate's QObject parent; the provider is called on every badge paint.
VpnPointItemDelegate::VpnPointItemDelegate(QTreeWidget* tree, IVpnThirdColumnProvider* provider)
    : QItemDelegate(tree), tree(tree), provider(provider)
{
}

// Every row gets rowHeight's height; the width returned is a fixed 10.
QSize VpnPointItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return QSize(10, rowHeight());
}

// Three bands, each with its own colour: 25 or less, 26 to 50, and above 50. Negative loads fall
// in the first band.
QColor VpnPointItemDelegate::loadColor(int load)
{
    if (load <= 25)
        return QColor(QStringLiteral("#70AF09"));
    if (load <= 50)
        return QColor(QStringLiteral("#FFDA44"));
    return QColor(QStringLiteral("#D14D40"));
}

void VpnPointItemDelegate::drawDisplay(QPainter* painter, const QStyleOptionViewItem&,
                                       const QRect& rect, const QString& text) const
{
    // Empty text also goes to drawPercentage, which draws nothing for it.
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('%')))
        drawSimpleText(painter, rect, text);
    else
        drawPercentage(painter, rect, text);
}

void VpnPointItemDelegate::drawSimpleText(QPainter* painter, const QRect& rect,
                                          const QString& text) const
{
    // "All servers" and "Recommended" are padded with different runs of dots; this lines the
    // two titles up.
    const int indent = text.contains(tr("label.server")) ? GROUP_TITLE_EXTRA_INDENT : 0;
    // Text starts 2 pixels inside the cell, plus the title indent.
    const int left = rect.left() + 2 + indent;
    QTextDocument document;
    document.setDocumentMargin(0);
    document.setDefaultFont(painter->font());
    QTextOption oneLine;
    oneLine.setWrapMode(QTextOption::NoWrap);
    document.setDefaultTextOption(oneLine);
    document.setHtml(text);
    // A name wider than its cell stays on its one line and ends in an ellipsis; a right-to-left
    // name loses its logical end just the same.
    elide(document, rect.right() - left);
    // At least one line of the painter's font high, so a short document still centres like plain
    // text.
    const int height = qMax(painter->fontMetrics().height(), qCeil(document.size().height()));
    painter->save();
    painter->setClipRect(rect);
    // Centred vertically in the cell; for example, a 40-pixel cell and an 18-pixel line start 11
    // pixels down.
    painter->translate(left, rect.top() + (rect.height() - height) / 2);
    QAbstractTextDocumentLayout::PaintContext context;
    // The document layout paints in the pen colour currently set on the painter.
    context.palette.setColor(QPalette::Text, painter->pen().color());
    document.documentLayout()->draw(painter, context);
    painter->restore();
}

void VpnPointItemDelegate::elide(QTextDocument& document, int width)
{
    // Nothing changes while the text fits in width.
    if (document.idealWidth() <= width)
        return;
    const QString ellipsis(QChar(0x2026));
    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::End);
    // Each pass takes one character off the end; the text's length bounds the loop.
    for (int left = document.characterCount(); left > 0 && document.idealWidth() > width; --left) {
        cursor.movePosition(QTextCursor::End);
        // Before each cut the previous ellipsis is removed, so just one ellipsis ends the text.
        // For example, a too-wide "Frankfurt" becomes "Frankfur…", then "Frankfu…", until it fits.
        if (document.toPlainText().endsWith(ellipsis))
            cursor.deletePreviousChar();
        // With nothing left before the cursor the loop ends, leaving the document empty.
        if (cursor.position() == 0)
            return;
        cursor.deletePreviousChar();
        cursor.insertText(ellipsis);
    }
}

void VpnPointItemDelegate::drawPercentage(QPainter* painter, const QRect& rect,
                                          const QString& text) const
{
    if (text.isEmpty())
        return;
    bool parsed = false;
    // "42%" gives 42; text whose part before the last character is not a decimal integer draws
    // nothing.
    const int load = text.left(text.size() - 1).toInt(&parsed, 10);
    if (!parsed)
        return;

    // Width and metrics come from the provider and its percentage font, though the badge text
    // itself is drawn at 12 pixels in Montserrat.
    const int width = provider->thirdColumnWidth();
    const QFont font = provider->percentageFont();
    const QFontMetrics metrics(font);
    const QColor color = loadColor(load);
    // For example, a 16-pixel line height gives a 28-pixel badge.
    const int height = metrics.height() + BADGE_EXTRA_HEIGHT;
    const int x = rect.left();
    // The row height, not the cell's, centres the badge.
    const int y = rect.top() + (rowHeight() - height) / 2;

    painter->save();
    painter->setBrush(color);
    painter->setPen(color);
    painter->setRenderHint(QPainter::Antialiasing, true);
    // The badge starts 1 pixel into the cell and is 2 pixels wider than the provider's column
    // width.
    painter->drawRoundedRect(x + 1, y, width + 2, height, BADGE_CORNER_RADIUS, BADGE_CORNER_RADIUS,
                             Qt::AbsoluteSize);

    painter->setPen(Qt::white);
    painter->setBrush(Qt::transparent);
    QFont textFont(font);
    textFont.setFamily(QStringLiteral("Montserrat"));
    textFont.setPixelSize(BADGE_TEXT_PIXEL_SIZE);
    painter->setFont(textFont);
    // x adds the digit shift and the provider's margin. The baseline sits 5 pixels plus the ascent
    // plus 1 below the badge top, with the ascent measured from the provider's font rather than
    // the 12-pixel one drawn.
    painter->drawText(x + badgeTextShift(load) + provider->percentageMargin(),
                      y + BADGE_TEXT_TOP + metrics.ascent() + 1, text);
    painter->restore();
}
