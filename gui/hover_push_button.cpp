/*
 * Signals Enter and Leave events, then always passes them on to QPushButton so its hover look
 * still works.
 */
#include "hover_push_button.h"

#include <QEvent>

namespace Gui {

HoverPushButton::HoverPushButton(QWidget* parent) : QPushButton(parent) {}

bool HoverPushButton::event(QEvent* e)
{
    if (e->type() == QEvent::Enter)
        emit hoverEntered();
    else if (e->type() == QEvent::Leave)
        emit hoverLeaved();
    return QPushButton::event(e);
}

} // namespace Gui
