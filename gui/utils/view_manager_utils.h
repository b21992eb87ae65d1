/*
 * Declares ViewManagerUtils: it keeps the widget that messages and the wait cursor belong to, the
 * widgets the wait cursor disabled, and how deep nested waits go.
 */
#pragma once

#include "utils/i_view_manager_utils.h"

#include <QVector>

/// Message boxes without a parent, whose Yes and No buttons carry the program's own captions.
class ViewManagerUtils : public IViewManagerUtils
{
public:
    ViewManagerUtils() = default;

    QWidget* parentForMessages() override;
    void setParentForMessages(QWidget* parent) override;

    QMessageBox::StandardButton information(const QString& title, const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton) override;
    QMessageBox::StandardButton question(const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton) override;
    QMessageBox::StandardButton warning(const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton) override;
    QMessageBox::StandardButton critical(const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton defaultButton) override;

    void showWaitCursor(bool disableParent) override;
    void restoreCursor() override;

private:
    // Static, so the boxes it builds use no member state, parentForMessages_ included.
    static QMessageBox::StandardButton execMessageBox(QMessageBox::Icon icon, const QString& title,
                                                      const QString& text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton defaultButton);

    // Null until a page is set; it is the widget the wait cursor may disable and what
    // ViewManager::currentWidget reports.
    QWidget* parentForMessages_ = nullptr;
    // Widgets disabled by showWaitCursor(true), with repeats from nested calls; all are re-enabled
    // and cleared together once the wait depth returns to zero.
    QVector<QWidget*> disabledWidgets_;
    // Number of showWaitCursor calls not yet matched by restoreCursor.
    int waitCursorDepth_ = 0;
};
