#pragma once

#include <QPixmap>
#include <QPushButton>
#include <QSize>
#include <QString>

/// The white pill-shaped button that shows the current VPN server: a framed flag, the server
/// name cut to the space available, and a chevron. It paints everything itself; a style sheet
/// reaches its look only through the font. Neither setter repaints: the new picture or text shows
/// at the next paint.
class ServerSelectionPushButton : public QPushButton
{
    Q_OBJECT
public:
    explicit ServerSelectionPushButton(QWidget* parent = nullptr);

    /// Stores the flag picture drawn inside the frame.
    void setPixmap(const QPixmap& pixmap);
    /// Stores the server name; shown as plain text, never as markup.
    void setServerText(const QString& text);
    QString serverText() const;
    /// The flag's size, the basis of its frame.
    QSize pixmapSize() const;
    /// The place kept free for the chevron.
    QSize shevronSize() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap pixmap;
    QSize pictureSize{28, 22};
    QSize chevronSize{15, 10};
    QString text;
};
