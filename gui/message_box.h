#pragma once

#include "product.h"

#include <QMessageBox>
#include <QString>
#include <QVector>
#include <functional>

namespace korvane {

/// Builds and runs every message box of the program. A box is modal and parentless, and its text
/// is plain text: a service's message is shown as it was sent, never read as markup. Every box
/// has a named escape button (the one Escape and the close box press) where one fits: the button
/// given, else the only button, else the first rejecting one.
class MessageBox
{
public:
    /// One button: a standard one (its caption the platform's) or a caption of ours with a role.
    struct Button
    {
        QString caption;
        QMessageBox::ButtonRole role = QMessageBox::AcceptRole;
        QMessageBox::StandardButton standard = QMessageBox::NoButton;

        static Button ok() { return {QString(), QMessageBox::AcceptRole, QMessageBox::Ok}; }
    };

    struct Request
    {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        /// Boxes without a title of their own carry the product's.
        QString title = QString::fromLatin1(product::title);
        QString text;
        /// In the order they are added; none gives one OK button.
        QVector<Button> buttons;
        /// Indexes into buttons; -1 leaves the choice to the box (see the class comment).
        int defaultButton = -1;
        int escapeButton = -1;
    };

    /// Shows the box and returns the index of the button that ended it, or -1 when it ended
    /// without one (closeAll()).
    static int ask(Request request);
    /// A box with one OK button.
    static void tell(QMessageBox::Icon icon, const QString& title, const QString& text);
    /// Ends every box that is open now as if no button was pressed, so a quit never waits for a
    /// user who is not there.
    static void closeAll();

    /// Stands in for the user in tests: while set, ask() builds the box but hands it to the
    /// answerer instead of showing it, and takes the button it returns (null: none) as pressed.
    using Answerer = std::function<QAbstractButton*(QMessageBox& box)>;
    static void setAnswerer(Answerer answerer);
};

} // namespace korvane
