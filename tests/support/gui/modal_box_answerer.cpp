#include "modal_box_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTest>

namespace korvane::test {

const QString ModalBoxAnswerer::ESCAPE = QStringLiteral("<Escape>");

namespace {

QString plainCaption(const QAbstractButton* button)
{
    QString caption = button->text();
    caption.remove(QLatin1Char('&'));
    return caption;
}

} // namespace

ModalBoxAnswerer::ModalBoxAnswerer(int pollMs, QObject* parent) : QObject(parent)
{
    timer_.setInterval(pollMs);
    connect(&timer_, &QTimer::timeout, this, &ModalBoxAnswerer::poll);
    timer_.start();
}

void ModalBoxAnswerer::answer(const QString& captionOrEscape)
{
    answers_.append(captionOrEscape);
}

int ModalBoxAnswerer::unexpectedBoxes() const
{
    return static_cast<int>(std::count_if(boxes_.cbegin(), boxes_.cend(),
                                          [](const Box& box) { return !box.expected; }));
}

void ModalBoxAnswerer::clear()
{
    answers_.clear();
    boxes_.clear();
}

void ModalBoxAnswerer::ignore(QWidget* window)
{
    ignored_.append(window);
}

bool ModalBoxAnswerer::waitForBoxes(int count, int timeoutMs)
{
    return QTest::qWaitFor([this, count] { return boxes_.size() >= count; }, timeoutMs);
}

void ModalBoxAnswerer::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || ignored_.contains(modal))
        return;
    if (modal == handled_) {
        // The answer did not close it (a box without an escape button ignores Escape): it is
        // recorded as unexpected and ended, so the test fails instead of hanging.
        if (++handledPolls_ < STUCK_POLLS)
            return;
        Box stuck = boxes_.isEmpty() ? Box() : boxes_.last();
        stuck.answer.clear();
        stuck.expected = false;
        boxes_.append(stuck);
        handledPolls_ = 0;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->done(QDialog::Rejected);
        else
            modal->hide();
        return;
    }
    handled_ = modal;
    handledPolls_ = 0;

    Box box;
    box.title = modal->windowTitle();
    const QList<QAbstractButton*> buttons = modal->findChildren<QAbstractButton*>();
    for (const QAbstractButton* button : buttons) {
        if (button->isVisible())
            box.buttons.append(plainCaption(button));
    }
    if (auto* messageBox = qobject_cast<QMessageBox*>(modal))
        box.text = messageBox->text();

    box.expected = !answers_.isEmpty();
    const QString wanted = box.expected ? answers_.takeFirst() : ESCAPE;
    QAbstractButton* target = nullptr;
    for (QAbstractButton* button : buttons) {
        if (wanted != ESCAPE && button->isVisible() && plainCaption(button) == wanted)
            target = button;
    }
    box.answer = (target || wanted == ESCAPE) ? wanted : QString();
    boxes_.append(box);
    if (target)
        target->click();
    else
        QTest::keyClick(modal, Qt::Key_Escape);
}

} // namespace korvane::test
