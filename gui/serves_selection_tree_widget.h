#pragma once

#include <QTreeWidget>

/// The server list's tree: draws a separator line under every row and gives itself its
/// final look on its first paint.
class ServesSelectionTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    explicit ServesSelectionTreeWidget(QWidget* parent = nullptr);

    /// Draws the separator along the bottom edge of the row of index.
    void drawRowLines(QPainter* painter, const QModelIndex& index) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};
