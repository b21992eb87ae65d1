/*
 * Implements the message boxes and the wait cursor behind IViewManagerUtils. The four box kinds
 * differ only in their icon, and all of them go through execMessageBox. It turns a QMessageBox
 * button set into a korvane::MessageBox request and maps the pressed index back to a
 * StandardButton. The widget stored by setParentForMessages is also the one showWaitCursor may
 * disable. showWaitCursor and restoreCursor are called in pairs and share a depth counter, so
 * nested waits re-enable widgets only when the outermost wait ends.
 */
#include "utils/view_manager_utils.h"

#include "message_box.h"

#include <QApplication>
#include <QCoreApplication>
#include <QVector>
#include <QWidget>

// Returns the widget last stored by setParentForMessages, or null before the first call.
QWidget* ViewManagerUtils::parentForMessages()
{
    return parentForMessages_;
}

void ViewManagerUtils::setParentForMessages(QWidget* parent)
{
    parentForMessages_ = parent;
}

// Each of information, question, warning and critical passes only its own icon and returns
// execMessageBox's answer unchanged.
QMessageBox::StandardButton ViewManagerUtils::information(const QString& title, const QString& text,
                                                          QMessageBox::StandardButtons buttons,
                                                          QMessageBox::StandardButton defaultButton)
{
    return execMessageBox(QMessageBox::Information, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ViewManagerUtils::question(const QString& title, const QString& text,
                                                       QMessageBox::StandardButtons buttons,
                                                       QMessageBox::StandardButton defaultButton)
{
    return execMessageBox(QMessageBox::Question, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ViewManagerUtils::warning(const QString& title, const QString& text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton defaultButton)
{
    return execMessageBox(QMessageBox::Warning, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ViewManagerUtils::critical(const QString& title, const QString& text,
                                                       QMessageBox::StandardButtons buttons,
                                                       QMessageBox::StandardButton defaultButton)
{
    return execMessageBox(QMessageBox::Critical, title, text, buttons, defaultButton);
}

// Yes and No carry the program's own captions; callers get Ok for yes and Cancel for no.
QMessageBox::StandardButton
ViewManagerUtils::execMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                                 QMessageBox::StandardButtons buttons,
                                 QMessageBox::StandardButton defaultButton)
{
    korvane::MessageBox::Request request;
    request.icon = icon;
    request.title = title;
    request.text = text;
    // answers runs parallel to request.buttons: the button at index i of the request answers with
    // answers[i], which is how the pressed index is turned back into a StandardButton.
    QVector<QMessageBox::StandardButton> answers;
    if (buttons.testFlag(QMessageBox::Yes)) {
        // Yes is cleared from the set so the loop below does not add it a second time with the
        // standard caption; No is handled the same way.
        buttons &= ~QMessageBox::StandardButtons(QMessageBox::Yes);
        request.buttons.append({QObject::tr("action.yes"), QMessageBox::AcceptRole});
        // A Yes button answers Ok, so callers that offer Yes test for Ok, as
        // onKillSwitchStateChanged does.
        answers.append(QMessageBox::Ok);
    }
    if (buttons.testFlag(QMessageBox::No)) {
        buttons &= ~QMessageBox::StandardButtons(QMessageBox::No);
        request.buttons.append({QObject::tr("action.no"), QMessageBox::RejectRole});
        answers.append(QMessageBox::Cancel);
    }
    // Doubles flag from FirstButton to LastButton, so each single-bit StandardButton is tested.
    // Remaining buttons are added in ascending flag order, each with an empty caption and its
    // standard button attached.
    for (uint flag = QMessageBox::FirstButton; flag <= QMessageBox::LastButton; flag <<= 1) {
        const auto standard = static_cast<QMessageBox::StandardButton>(flag);
        if (!buttons.testFlag(standard))
            continue;
        request.buttons.append({QString(), QMessageBox::AcceptRole, standard});
        answers.append(standard);
    }
    // With no buttons asked for, a single Ok button is added, and it answers Ok.
    if (answers.isEmpty()) {
        request.buttons.append(korvane::MessageBox::Button::ok());
        answers.append(QMessageBox::Ok);
    }
    // indexOf gives -1 when defaultButton, e.g. NoButton, is not among the answers; with Yes|No
    // and default Cancel the index is 1. If two buttons answer alike, such as Yes and Ok both
    // answering Ok, the first one listed becomes the default.
    request.defaultButton = answers.indexOf(defaultButton);
    const int pressed = korvane::MessageBox::ask(request);
    // A negative index from ask is returned as NoButton.
    return pressed < 0 ? QMessageBox::NoButton : answers.at(pressed);
}

// Each call stacks one override cursor, to be matched by one restoreCursor. The parent is disabled
// only when asked and when one is set. It is recorded in disabledWidgets_, so it is re-enabled
// even if another widget is the parent by then.
void ViewManagerUtils::showWaitCursor(bool disableParent)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (disableParent && parentForMessages_) {
        parentForMessages_->setEnabled(false);
        disabledWidgets_.append(parentForMessages_);
    }
    ++waitCursorDepth_;
    // Events are processed so the cursor and the disabled state take effect before the caller's
    // work starts.
    QCoreApplication::processEvents();
}

void ViewManagerUtils::restoreCursor()
{
    QApplication::restoreOverrideCursor();
    --waitCursorDepth_;
    // Widgets come back only when the depth reaches zero and a parent is set at that moment. For
    // example, two nested showWaitCursor(true) calls re-enable on the second restoreCursor, not
    // the first.
    if (waitCursorDepth_ <= 0 && parentForMessages_) {
        for (QWidget* widget : qAsConst(disabledWidgets_))
            widget->setEnabled(true);
        disabledWidgets_.clear();
    }
    QCoreApplication::processEvents();
}
