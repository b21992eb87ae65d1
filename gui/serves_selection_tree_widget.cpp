/*
 * After the base tree has painted, draws a one-pixel separator across the viewport's full width
 * under each top-level row and under each of that row's direct children. It then applies its style
 * sheet and a zero indentation, but only when they are not already in force. Deeper descendants
 * get no line.
 */
#include "serves_selection_tree_widget.h"

#include <QPainter>

namespace {
const char* const TREE_STYLE_SHEET =
    "QTreeView,QListView,QTableView,QColumnView {background-color: #F1F4FB;border: 0px solid "
    "#32414B;color: #363333;gridline-color: #F1F4FB;border-radius: 4px;font-family: "
    "Montserrat;white-space: nowrap;}QTreeView::branch {background: #F1F4FB;}QTreeView::item { "
    "height: 42px;}";
const char* const ROW_LINE_COLOR = "#d2d6e1";
} // namespace

ServesSelectionTreeWidget::ServesSelectionTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

void ServesSelectionTreeWidget::paintEvent(QPaintEvent* event)
{
    QTreeWidget::paintEvent(event);
    {
        // The painter is scoped to this block, so it has finished on the viewport before the style
        // sheet or indentation is changed below.
        QPainter painter(viewport());
        for (int i = 0; i < topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = topLevelItem(i);
            drawRowLines(&painter, indexFromItem(item, 0));
            for (int j = 0; j < item->childCount(); ++j)
                drawRowLines(&painter, indexFromItem(item->child(j), 0));
        }
    }
    // The final look replaces the form's; set only when not yet in force, since each change
    // repolishes and repaints the tree.
    const QString sheet = QString::fromLatin1(TREE_STYLE_SHEET);
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
    if (indentation() != 0)
        setIndentation(0);
}

void ServesSelectionTreeWidget::drawRowLines(QPainter* painter, const QModelIndex& index) const
{
    const QRect rect = visualRect(index);
    painter->setPen(QColor(QString::fromLatin1(ROW_LINE_COLOR)));
    // The line runs from x 0 to the widget's width whatever column the index is in, so one call
    // covers the whole row.
    painter->drawLine(0, rect.bottom(), width(), rect.bottom());
}
