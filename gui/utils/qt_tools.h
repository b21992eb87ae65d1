#pragma once

#include <QColor>

class QFont;
class QLabel;
class QPushButton;
class QWidget;

/// Small palette and font helpers for pages and dialogs. Null widgets are ignored, except by
/// setButtonTextPadding, whose callers always pass a button.
class QtTools
{
public:
    /// Fills the widget's background with the colour.
    static void paintWidget(QWidget* widget, const QColor& color);
    /// Sets the colour of the label's text.
    static void setLabelFontColor(QLabel* label, const QColor& color);
    /// Makes the button at least as wide as its text plus the padding on either side.
    static void setButtonTextPadding(QPushButton* button, int padding);
    static void setSemiboldFont(QFont& font);
    static void setSemiboldFont(QWidget* widget);
    static void setBoldFont(QWidget* widget, bool bold);
};
