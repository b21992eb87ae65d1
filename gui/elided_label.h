#pragma once

#include <QLabel>
#include <QString>

/// A one-line label for a value that may be longer than its room, such as an e-mail address. It
/// asks its layout for room for the whole text but makes do with less: it then shows the text
/// cut in the middle, where a reader misses it least, and carries the whole of it in its tool tip.
/// text() is what is shown; fullText() what was set.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    /// Sets the whole text. It hides QLabel's setText on purpose, so that the form's code and
    /// ours set the whole text the same way.
    void setText(const QString& text);
    QString fullText() const { return fullText_; }
    bool isElided() const { return text() != fullText_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showWhatFits();
    /// What the frame and margins take beside the text.
    int horizontalPadding() const;

    QString fullText_;
};
