#pragma once

#include <QColor>
#include <QWidget>

class QPainter;

/// The background card behind the headers and footers of the pages: a solid colour with a thin
/// shadow along its bottom edge, or a vertical gradient that fades out. It paints itself and
/// ignores the style in its own painting; a style sheet set on it still reaches the widgets
/// inside. Neither setter repaints: pages call them before the card is shown.
class LogoBackgroundWidget : public QWidget
{
    Q_OBJECT
public:
    explicit LogoBackgroundWidget(QWidget* parent = nullptr);

    /// The outline colour always, and the fill of the solid look.
    void setColor(QColor color);
    /// Switches to the gradient look for good.
    void setGradient();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    /// Fills a strip of `stripHeight` along the bottom with a vertical gradient from `topColor`
    /// to `bottomColor`, then the card above it in the card's colour.
    void drawShadow(QPainter& painter, short stripHeight, double cornerRadius, QColor topColor,
                    QColor bottomColor, double topStop, double bottomStop, double unused,
                    double width, double height);

    QColor color = Qt::white;
    bool gradient = false;
};
