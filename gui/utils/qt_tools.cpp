/*
 * Small widget helpers for colours, fonts and button width. Each helper except
 * setButtonTextPadding returns without effect on a null widget.
 */
#include "utils/qt_tools.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

void QtTools::paintWidget(QWidget* widget, const QColor& color)
{
    if (!widget)
        return;
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    // Without auto-fill, the Window colour would not be painted behind the widget.
    widget->setAutoFillBackground(true);
    widget->setPalette(palette);
}

void QtTools::setLabelFontColor(QLabel* label, const QColor& color)
{
    if (!label)
        return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void QtTools::setButtonTextPadding(QPushButton* button, int padding)
{
    // For example, a 100-pixel text with padding 36 gives a minimum width of 172, and the minimum
    // height is kept.
    const int textWidth = QFontMetrics(button->font()).horizontalAdvance(button->text());
    button->setMinimumSize(textWidth + 2 * padding, button->minimumHeight());
}

void QtTools::setSemiboldFont(QFont& font)
{
    // DemiBold is the weight used here for semibold text.
    font.setWeight(QFont::DemiBold);
}

void QtTools::setSemiboldFont(QWidget* widget)
{
    if (!widget)
        return;
    QFont font = widget->font();
    setSemiboldFont(font);
    widget->setFont(font);
}

void QtTools::setBoldFont(QWidget* widget, bool bold)
{
    if (!widget)
        return;
    QFont font = widget->font();
    font.setBold(bold);
    widget->setFont(font);
}
