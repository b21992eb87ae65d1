/*
 * Answers the program's message boxes in tests. The constructor installs press() as MessageBox's
 * answerer and the destructor removes it again. Answers are queued by answer() and taken first in,
 * first out. press() records each box in boxes_, chooses a button and returns it for the box to
 * use.
 */
#include "modal_box_answerer.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

namespace korvane::test {

const QString ModalBoxAnswerer::ESCAPE = QStringLiteral("<Escape>");

namespace {

// Every '&' is dropped, so "&Yes" compares equal to "Yes"; a doubled "&&" loses both ampersands.
QString plainCaption(const QAbstractButton* button)
{
    QString caption = button->text();
    caption.remove(QLatin1Char('&'));
    return caption;
}

} // namespace

ModalBoxAnswerer::ModalBoxAnswerer(int answerAfterMs, QObject* parent)
    : QObject(parent), answerAfterMs_(answerAfterMs)
{
    korvane::MessageBox::setAnswerer([this](QMessageBox& box) { return press(box); });
}

ModalBoxAnswerer::~ModalBoxAnswerer()
{
    korvane::MessageBox::setAnswerer(nullptr);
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

bool ModalBoxAnswerer::waitForBoxes(int count, int timeoutMs)
{
    return QTest::qWaitFor([this, count] { return boxes_.size() >= count; }, timeoutMs);
}

QAbstractButton* ModalBoxAnswerer::press(QMessageBox& box)
{
    Box seen;
    seen.title = box.windowTitle();
    seen.text = box.text();
    seen.hasParent = box.parentWidget() != nullptr;
    seen.textFormat = box.textFormat();
    seen.icon = box.icon();
    const QList<QAbstractButton*> buttons = box.buttons();
    for (const QAbstractButton* button : buttons)
        seen.buttons.append(plainCaption(button));
    // A box counts as expected only when an answer was waiting; otherwise it gets Escape and is
    // counted by unexpectedBoxes().
    seen.expected = !answers_.isEmpty();
    const QString wanted = seen.expected ? answers_.takeFirst() : ESCAPE;

    if (look_)
        look_();
    // The nested loop keeps timers and events running during the delay, as a shown box would; 0 or
    // less answers at once.
    if (answerAfterMs_ > 0) {
        QEventLoop userThinks;
        QTimer::singleShot(answerAfterMs_, &userThinks, &QEventLoop::quit);
        userThinks.exec();
    }

    QAbstractButton* target = nullptr;
    if (wanted == ESCAPE) {
        target = box.escapeButton();
    } else {
        // When several buttons share the caption, the last match wins, since target keeps being
        // overwritten.
        for (QAbstractButton* button : buttons) {
            if (plainCaption(button) == wanted)
                target = button;
        }
    }
    // An unmatched caption, or a box without an escape button, records an empty answer and returns
    // null.
    seen.answer = target ? wanted : QString();
    boxes_.append(seen);
    return target;
}

} // namespace korvane::test
