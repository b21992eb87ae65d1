/*
 * Draws a spinner of CAPSULE_COUNT rounded capsules around the widget's centre, each fainter than
 * the one before it, and turns it one step per timer tick. The timer runs only between a show and
 * a hide event, so angle_ advances only while the widget is visible. Each paint event recomputes
 * the capsule from the shorter side and reads the current angle_.
 */
#include "waiting_indicator.h"

#include <QPainter>
#include <QTimerEvent>
#include <QtGlobal>

namespace Gui {

namespace {
constexpr int CAPSULE_COUNT = 9;
constexpr int STEP_DEGREES = 45;
// Up to this short side the capsules are drawn wider, so they stay visible.
constexpr int SMALL_SIDE = 32;
} // namespace

WaitingIndicator::WaitingIndicator(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
}

WaitingIndicator::CapsuleGeometry WaitingIndicator::capsuleGeometry(int side)
{
    CapsuleGeometry g;
    // Example for a 40 by 40 widget: outerRadius int(19.5)=19, innerRadius int(9.5)=9, length 10,
    // width int(10*0.4)=4, cornerRadius 2, x -2, y -19, so the capsule spans from 19 to 9 pixels
    // above the centre.
    g.outerRadius = static_cast<int>((side - 1) * 0.5);
    g.innerRadius = static_cast<int>(g.outerRadius * 0.5);
    g.length = g.outerRadius - g.innerRadius;
    g.width = static_cast<int>(g.length * (side > SMALL_SIDE ? 0.4 : 0.5));
    g.cornerRadius = g.width / 2;
    g.x = static_cast<int>(-g.width * 0.5);
    g.y = -(g.length + g.innerRadius);
    return g;
}

void WaitingIndicator::paintEvent(QPaintEvent*)
{
    const CapsuleGeometry g = capsuleGeometry(qMin(width(), height()));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < CAPSULE_COUNT; ++i) {
        QColor color(Qt::gray);
        // Capsule 0, drawn at angle_, is opaque, and each later one trails 45 degrees behind with
        // 1/9 less opacity: capsule 8 keeps 1/9.
        color.setAlphaF(1.0 - static_cast<double>(i) / CAPSULE_COUNT);
        painter.setBrush(color);
        // Saving and restoring makes every capsule's translate and rotate start from the unrotated
        // painter rather than adding up.
        painter.save();
        painter.translate(QRectF(rect()).center());
        painter.rotate(angle_ - STEP_DEGREES * i);
        painter.drawRoundedRect(QRectF(g.x, g.y, g.width, g.length), g.cornerRadius, g.cornerRadius,
                                Qt::AbsoluteSize);
        painter.restore();
    }
}

void WaitingIndicator::timerEvent(QTimerEvent* event)
{
    // Timers other than the step timer go to the base class.
    if (event->timerId() != timerId_) {
        QWidget::timerEvent(event);
        return;
    }
    // Keeps the angle to the multiples of 45 from 0 to 315.
    angle_ = (angle_ + STEP_DEGREES) % 360;
    update();
}

void WaitingIndicator::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Zero means no timer, so a repeated show event does not start a second one.
    if (timerId_ == 0)
        timerId_ = startTimer(UPDATE_TIMEOUT, Qt::CoarseTimer);
}

void WaitingIndicator::hideEvent(QHideEvent* event)
{
    if (timerId_ != 0) {
        killTimer(timerId_);
        // Resetting to zero makes isSpinning false and lets the next show start the timer again.
        timerId_ = 0;
    }
    QWidget::hideEvent(event);
}

} // namespace Gui
