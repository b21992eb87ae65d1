/*
 * Finds widgets without enough room in a window. Only visible, named labels, buttons and combo
 * boxes are checked, plus widgets whose name starts with "widget"; Qt's own "qt_" children are
 * ignored. Each one's needed size is computed, and any widget that is smaller, or lies partly
 * outside the window's rectangle, is reported.
 */
#include "widget_room.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QWidget>

namespace korvane::test {

namespace {

bool isLookedAt(QWidget* widget, QWidget* window)
{
    const QString name = widget->objectName();
    if (!widget->isVisibleTo(window) || name.isEmpty() || name.startsWith(QLatin1String("qt_")))
        return false;
    return qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
           qobject_cast<QComboBox*>(widget) || name.startsWith(QLatin1String("widget"));
}

QSize neededSize(QWidget* widget)
{
    // Needed size is the minimum size hint, raised to any set minimum and capped at the maximum; a
    // widget whose height depends on its width also needs that height at its current width, e.g.
    // wrapped text 200 px wide needing 60 px.
    QSize needed = widget->minimumSizeHint()
                       .expandedTo(widget->minimumSize())
                       .boundedTo(widget->maximumSize());
    if (widget->hasHeightForWidth())
        needed.setHeight(qMax(needed.height(), widget->heightForWidth(widget->width())));
    return needed;
}

} // namespace

QStringList crampedWidgets(QWidget* window)
{
    QStringList cramped;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!isLookedAt(widget, window))
            continue;
        const QSize needed = neededSize(widget);
        const QRect place(widget->mapTo(window, QPoint()), widget->size());
        if (widget->width() < needed.width() || widget->height() < needed.height() ||
            !window->rect().contains(place))
            cramped << QStringLiteral("%1 %2x%3 needs %4x%5 at %6,%7")
                           .arg(widget->objectName())
                           .arg(widget->width())
                           .arg(widget->height())
                           .arg(needed.width())
                           .arg(needed.height())
                           .arg(place.x())
                           .arg(place.y());
    }
    return cramped;
}

} // namespace korvane::test
