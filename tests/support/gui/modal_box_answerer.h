#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

class QWidget;

namespace korvane::test {

/// Answers modal boxes while the code under test waits in them. A timer looks for
/// QApplication::activeModalWidget(), records its title, text and button captions, and clicks the
/// next queued answer: a button by its caption (mnemonic ampersands ignored) or Escape. A box
/// that finds no queued answer is recorded as unexpected and closed with Escape, so a test never
/// hangs on it; so is a box that stays open after its answer (and it is then ended).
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
        /// The caption clicked, ESCAPE, or empty when the box had no button of that caption (it
        /// is then closed with Escape).
        QString answer;
        bool expected = true;
    };

    explicit ModalBoxAnswerer(int pollMs = 10, QObject* parent = nullptr);

    /// Leaves this modal window (a dialog the test drives itself) alone while it lives.
    void ignore(QWidget* window);
    /// Queues the answer to the next box: a button caption or ESCAPE.
    void answer(const QString& captionOrEscape);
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
    void poll();

    /// Polls a box may stay open after its answer before it counts as stuck.
    static constexpr int STUCK_POLLS = 50;

    QTimer timer_;
    QStringList answers_;
    QVector<Box> boxes_;
    QPointer<QWidget> handled_;
    int handledPolls_ = 0;
    QVector<QPointer<QWidget>> ignored_;
};

} // namespace korvane::test
