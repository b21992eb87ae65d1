/*
 * Counts nested waits in depth_, showing the plate above its siblings from the first beginWaiting
 * until the matching last endWaiting. paintEvent covers the plate with a translucent light colour.
 */
#include "waiting_plate.h"

#include "ui_waiting_plate.h"

#include <QPainter>

namespace Gui {

WaitingPlate::WaitingPlate(QWidget* parent) : QWidget(parent), ui(new Ui::WaitingPlate)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_TranslucentBackground);
}

WaitingPlate::~WaitingPlate() = default;

void WaitingPlate::beginWaiting()
{
    ++depth_;
    raise();
    show();
}

void WaitingPlate::endWaiting()
{
    if (depth_ == 0)
        return;
    if (--depth_ == 0)
        hide();
}

void WaitingPlate::paintEvent(QPaintEvent*)
{
    QColor sheet(QStringLiteral("#F1F4FB"));
    sheet.setAlpha(DEFAULT_ALPHA_VALUE);
    QPainter(this).fillRect(rect(), sheet);
}

} // namespace Gui
