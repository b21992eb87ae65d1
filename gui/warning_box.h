#pragma once

#include <QMessageBox>
#include <QString>

/// Where the setting KORVANE_CLOSE_BOXES_AFTER_MS is given (tests on a platform where nobody can
/// click), the box closes itself, declined, after that many milliseconds.
void closeBoxByItselfWhenAsked(QMessageBox& box);

/// Shows a modal warning box without a parent and returns once it is closed (or closed itself).
void showWarningBox(const QString& title, const QString& text,
                    QMessageBox::StandardButton defaultButton);
