#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

/// Modal message boxes and the wait cursor, as controllers and the view manager's reactions show
/// them. Boxes offering Yes and No answer QMessageBox::Ok for yes and QMessageBox::Cancel for no.
class IViewManagerUtils
{
public:
    virtual ~IViewManagerUtils() = default;

    /// The page the wait cursor disables; boxes never take it as their parent.
    virtual QWidget* parentForMessages() = 0;
    virtual void setParentForMessages(QWidget* parent) = 0;

    /// Each runs a parentless modal box and returns the clicked button (see the class comment).
    virtual QMessageBox::StandardButton information(const QString& title, const QString& text,
                                                    QMessageBox::StandardButtons buttons,
                                                    QMessageBox::StandardButton defaultButton) = 0;
    virtual QMessageBox::StandardButton question(const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) = 0;
    virtual QMessageBox::StandardButton warning(const QString& title, const QString& text,
                                                QMessageBox::StandardButtons buttons,
                                                QMessageBox::StandardButton defaultButton) = 0;
    virtual QMessageBox::StandardButton critical(const QString& title, const QString& text,
                                                 QMessageBox::StandardButtons buttons,
                                                 QMessageBox::StandardButton defaultButton) = 0;

    /// Shows the wait cursor (and, when asked, disables the parent for messages); calls nest.
    virtual void showWaitCursor(bool disableParent) = 0;
    /// Undoes one showWaitCursor; the parent comes back with the outermost one.
    virtual void restoreCursor() = 0;
};
