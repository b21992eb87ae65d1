#pragma once

#include <QPixmap>
#include <QRadioButton>

class QPainter;

/// A radio button drawn from pictures instead of the style: a left end, a body stretched under
/// the text and a right end, in a checked and an unchecked set. Two of them sit side by side, a
/// left one and a right one, and meet at their inner ends.
class DesignedRadioButton : public QRadioButton
{
    Q_OBJECT
public:
    /// The three pictures of one look.
    struct ButtonPixmap
    {
        QPixmap side;   ///< the rounded outer end
        QPixmap body;   ///< the slice repeated under the text
        QPixmap center; ///< the inner end, where the two buttons meet
    };

    explicit DesignedRadioButton(QWidget* parent = nullptr);

    /// 0 for the left button, any other value for the right one.
    int side() const;
    /// The pictures of the current look: checked or not, left or right.
    const ButtonPixmap& currButtonPixmaps() const;
    /// The picture of the left end: the outer end of a left button, the inner end of a right one.
    const QPixmap& leftPixmap() const;
    /// The picture of the right end: the inner end of a left button, the outer end of a right one.
    const QPixmap& rightPixmap() const;

    /// The font's point size.
    int estimateTextHeight() const;
    /// The height every picture is drawn at: the text height and 20.
    int requiredHeight() const;
    /// The width that keeps a picture of the given size in proportion at requiredHeight().
    int requiredWidthByOriginal(int width, int height) const;
    /// Draws the picture at (x, y) scaled to requiredHeight(); returns the drawn width.
    int drawScaledPixmap(int x, int y, QPainter& painter, const QPixmap& pixmap) const;
    /// The widest of "Email", "Code" (as translated) and the button's own text.
    int estimateTextWidth() const;
    /// Resizes the button to its ends, its text and the spacing, and makes that its minimum.
    void resizeByContent();

protected:
    void paintEvent(QPaintEvent* event) override;
    /// Anywhere on the widget counts, not only the text.
    bool hitButton(const QPoint& pos) const override;

private:
    int scaledWidth(const QPixmap& pixmap) const;

    ButtonPixmap m_selectedLeft;
    ButtonPixmap m_selectedRight;
    ButtonPixmap m_unselectedLeft;
    ButtonPixmap m_unselectedRight;
    int m_side = 0;
    int m_textSpacingLeft = 0;
    int m_textSpacingRight = 0;
};
