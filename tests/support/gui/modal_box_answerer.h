#pragma once

#include "message_box.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>

namespace korvane::test {

/// Stands in for the user at the program's message boxes (through MessageBox's test seam) while
/// it lives: records each box's title, text and button captions and presses the next queued
/// answer, a button by its caption (mnemonic ampersands ignored) or Escape. A box that finds no
/// queued answer is recorded as unexpected and answered with Escape, so a test never hangs on it.
class ModalBoxAnswerer : public QObject
{
    Q_OBJECT
public:
    /// The queued answer that presses Escape.
    static const QString ESCAPE;

    /// One box as it was seen.
    struct Box
    {
        QString title;
        QString text;
        QStringList buttons;
        /// The caption clicked, ESCAPE, or empty when the box had no button of that caption or
        /// Escape pressed none (it then ended without a button).
        QString answer;
        bool expected = true;
        /// What a user would see: a parentless box whose text is plain text.
        bool hasParent = false;
        Qt::TextFormat textFormat = Qt::AutoText;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
    };

    /// A user who answers each box once `answerAfterMs` have passed, the program's event loop
    /// running meanwhile as it would under a shown box; 0 answers at once.
    explicit ModalBoxAnswerer(int answerAfterMs = 0, QObject* parent = nullptr);
    ~ModalBoxAnswerer() override;

    /// Queues the answer to the next box: a button caption or ESCAPE.
    void answer(const QString& captionOrEscape);
    /// Runs before each box is answered (to look at the program while it asks).
    void onBox(std::function<void()> look) { look_ = std::move(look); }
    /// Every box seen so far, in order.
    const QVector<Box>& boxes() const { return boxes_; }
    /// Queued answers no box has used yet.
    int pendingAnswers() const { return answers_.size(); }
    /// Boxes that came without a queued answer.
    int unexpectedBoxes() const;
    /// Forgets the boxes seen and the answers still queued.
    void clear();
    /// Processes events until `count` boxes were seen or the time is up.
    bool waitForBoxes(int count, int timeoutMs = 5000);

private:
    QAbstractButton* press(QMessageBox& box);

    int answerAfterMs_ = 0;
    QStringList answers_;
    QVector<Box> boxes_;
    std::function<void()> look_;
};

} // namespace korvane::test
