/*
 * Runs a modal warning box that has only an OK button, first arming a self-close timer when the
 * environment asks for one.
 */
#include "warning_box.h"

#include <QTimer>
#include <QtGlobal>

void showWarningBox(const QString& title, const QString& text,
                    QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    closeBoxByItselfWhenAsked(box);
    box.exec();
}

void closeBoxByItselfWhenAsked(QMessageBox& box)
{
    bool isSet = false;
    const int closeAfterMs = qEnvironmentVariableIntValue("KORVANE_CLOSE_BOXES_AFTER_MS", &isSet);
    // isSet stays false when the variable is unset or not a number, and a negative value leaves
    // the box open too. A value of 0 closes the box as soon as its loop runs.
    if (isSet && closeAfterMs >= 0)
        QTimer::singleShot(closeAfterMs, &box, [&box] { box.done(QMessageBox::Cancel); });
}
