/*
 * Runs every message box from a Request. ask() fills in a default OK button, adds the buttons in
 * order, picks default and escape buttons, and then either hands the box to a test answerer or
 * runs it in a nested event loop. While a box runs, ask() records it in a shared list, which
 * closeAll() uses to end every open box at once. The answer is always the pressed button's index
 * in the request, or -1.
 */
#include "message_box.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QPushButton>

namespace korvane {

namespace {

// Empty until setAnswerer() is called; it is shared by every call for the rest of the process.
MessageBox::Answerer& answerer()
{
    static MessageBox::Answerer instance;
    return instance;
}

/// Boxes in their nested event loops, innermost last.
QList<QPointer<QMessageBox>>& openBoxes()
{
    static QList<QPointer<QMessageBox>> boxes;
    return boxes;
}

// Example: buttons OK and a Cancel with RejectRole give 1; with OK and a NoRole button and no
// rejecting one, the NoRole button is chosen; with none of these the result is -1.
int escapeIndex(const MessageBox::Request& request)
{
    if (request.escapeButton >= 0)
        return request.escapeButton;
    if (request.buttons.size() == 1)
        return 0;
    for (const QMessageBox::ButtonRole role : {QMessageBox::RejectRole, QMessageBox::NoRole}) {
        for (int i = 0; i < request.buttons.size(); ++i) {
            const MessageBox::Button& button = request.buttons.at(i);
            if (button.role == role ||
                (role == QMessageBox::RejectRole &&
                 (button.standard == QMessageBox::Cancel || button.standard == QMessageBox::No)))
                return i;
        }
    }
    return -1;
}

QAbstractButton* addButton(QMessageBox& box, const MessageBox::Button& button)
{
    if (button.standard != QMessageBox::NoButton)
        return box.addButton(button.standard);
    return box.addButton(button.caption, button.role);
}

} // namespace

int MessageBox::ask(Request request)
{
    // The button is added to the local copy, so a request without buttons still gives a box that
    // can be answered.
    if (request.buttons.isEmpty())
        request.buttons.append(Button::ok());
    QMessageBox box(request.icon, request.title, QString());
    // Plain text is set before the text, so markup in the text is shown as written.
    box.setTextFormat(Qt::PlainText);
    box.setText(request.text);
    QVector<QAbstractButton*> buttons;
    for (const Button& button : qAsConst(request.buttons))
        buttons.append(addButton(box, button));
    if (request.defaultButton >= 0)
        box.setDefaultButton(qobject_cast<QPushButton*>(buttons.value(request.defaultButton)));
    const int escape = escapeIndex(request);
    if (escape >= 0)
        box.setEscapeButton(buttons.value(escape));

    if (answerer()) {
        // The box is built but never shown; a returned button that is not one of ours, or null,
        // gives -1.
        QAbstractButton* pressed = answerer()(box);
        return buttons.indexOf(pressed);
    }
    // Registered only for the length of its loop, so closeAll() reaches exactly the boxes that are
    // waiting.
    openBoxes().append(&box);
    box.exec();
    openBoxes().removeAll(&box);
    // A box ended by closeAll() has no clicked button, so its index is -1.
    return buttons.indexOf(box.clickedButton());
}

void MessageBox::tell(QMessageBox::Icon icon, const QString& title, const QString& text)
{
    Request request;
    request.icon = icon;
    request.title = title;
    request.text = text;
    ask(request);
}

void MessageBox::closeAll()
{
    // Walks a copy, because each box is removed from the list as its ask() returns, and a box
    // already destroyed reads as null.
    const QList<QPointer<QMessageBox>> boxes = openBoxes();
    for (const QPointer<QMessageBox>& box : boxes) {
        if (box)
            box->done(-1);
    }
}

void MessageBox::setAnswerer(Answerer answerer)
{
    korvane::answerer() = std::move(answerer);
}

} // namespace korvane
