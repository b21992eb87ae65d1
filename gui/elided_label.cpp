/*
 * Keeps the full text apart from what QLabel shows, and elides it in the middle again whenever the
 * text, width or font changes. The full text goes into the tool tip only when something was cut.
 */
#include "elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QtMath>

namespace {

const QString ELLIPSIS = QStringLiteral("\u2026");

} // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void ElidedLabel::setText(const QString& text)
{
    fullText_ = text;
    // updateGeometry comes first so the layout learns the new sizeHint. The elision then uses the
    // current width until a resize follows.
    updateGeometry();
    showWhatFits();
}

QSize ElidedLabel::sizeHint() const
{
    // Rounded up: eliding measures in fractions of a pixel, and a whole text one fraction wider
    // than its room would be cut.
    const qreal textWidth = QFontMetricsF(font()).horizontalAdvance(fullText_);
    return {qCeil(textWidth) + horizontalPadding(), QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    // The minimum is the ellipsis alone, so the label may shrink until it shows just "…".
    return {fontMetrics().horizontalAdvance(ELLIPSIS) + horizontalPadding(),
            QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    showWhatFits();
}

void ElidedLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
        showWhatFits();
    }
}

void ElidedLabel::showWhatFits()
{
    const int room = width() - horizontalPadding();
    const QString shown = fontMetrics().elidedText(fullText_, Qt::ElideMiddle, room);
    QLabel::setText(shown);
    // The tool tip is empty when everything fits.
    setToolTip(shown == fullText_ ? QString() : fullText_);
}

int ElidedLabel::horizontalPadding() const
{
    const QMargins margins = contentsMargins();
    return margins.left() + margins.right() + 2 * margin();
}
