#pragma once

#include <QMessageBox>
#include <QString>

/// Shows a modal warning box without a parent and returns once it is closed. When the environment
/// sets KORVANE_CLOSE_BOXES_AFTER_MS (tests on the offscreen platform, where nobody can click),
/// the box closes itself after that many milliseconds.
void showWarningBox(const QString& title, const QString& text,
                    QMessageBox::StandardButton defaultButton);
