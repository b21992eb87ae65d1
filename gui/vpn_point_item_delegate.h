#pragma once

#include <QItemDelegate>

class IVpnThirdColumnProvider;
class QTextDocument;
class QTreeWidget;

/// Paints the server tree's cells: rich text for group titles and country names, and a
/// coloured badge for load texts ("42%").
class VpnPointItemDelegate : public QItemDelegate
{
    Q_OBJECT
public:
    /// The tree becomes the delegate's parent; the provider must outlive the delegate.
    VpnPointItemDelegate(QTreeWidget* tree, IVpnThirdColumnProvider* provider);

    /// Every cell, group rows included, is rowHeight() high.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    static constexpr int rowHeight() { return 40; }

    /// The badge colour for a load in percent: green up to 25, yellow up to 50, red above.
    static QColor loadColor(int load);

protected:
    void drawDisplay(QPainter* painter, const QStyleOptionViewItem& option, const QRect& rect,
                     const QString& text) const override;

private:
    void drawSimpleText(QPainter* painter, const QRect& rect, const QString& text) const;
    /// Shortens the one-line document to the width, ending it in an ellipsis.
    static void elide(QTextDocument& document, int width);
    void drawPercentage(QPainter* painter, const QRect& rect, const QString& text) const;

    QTreeWidget* tree;
    IVpnThirdColumnProvider* provider;
};
