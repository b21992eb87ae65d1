// The one builder of the program's message boxes: the real box a user meets (its buttons, Escape,
// its plain text, its end when the program must quit) and the seam that answers it in tests.

#include "message_box.h"
#include "support/gui/gui_test_main.h"
#include "support/gui/modal_box_answerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>

using korvane::MessageBox;
using korvane::test::ModalBoxAnswerer;

namespace {

// Five seconds after a UserAtTheBox is built, every box is closed, so a box that nothing ends
// makes the test fail instead of hang.
const int BOX_LIMIT_MS = 5000;

/// Acts on the real box as soon as it is shown; true once it did.
class UserAtTheBox
{
public:
    // The timers only fire inside the event loop that a modal box runs. The object must therefore
    // exist before MessageBox::ask or tell is called, because those calls block until the box
    // ends.
    explicit UserAtTheBox(std::function<void(QMessageBox&)> act) : act_(std::move(act))
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // This waits until the box is really shown, and acts on one box only, even if another
            // box appears later.
            if (!box || !box->isVisible() || acted_)
                return;
            acted_ = true;
            // The label text and format are read before the action runs, because the click or key
            // can close the box. The label is found by its Qt object name "qt_msgbox_label".
            shownText_ = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))->text();
            format_ = box->textFormat();
            act_(*box);
        });
        timer_.start();
        // A box the user could not end does not hang the test.
        giveUp_.setSingleShot(true);
        // This is the fallback. MessageBox::closeAll ends the box, so the blocked call returns and
        // the asserts below it can fail.
        QObject::connect(&giveUp_, &QTimer::timeout, [] { MessageBox::closeAll(); });
        giveUp_.start(BOX_LIMIT_MS);
    }
    bool acted() const { return acted_; }
    QString shownText() const { return shownText_; }
    Qt::TextFormat format() const { return format_; }

private:
    std::function<void(QMessageBox&)> act_;
    QTimer timer_;
    QTimer giveUp_;
    bool acted_ = false;
    QString shownText_;
    Qt::TextFormat format_ = Qt::AutoText;
};

// Returns the first button whose caption, with mnemonic '&' removed, equals the caption. For
// example, "&Stop" matches "Stop". Returns nullptr if no button matches.
QAbstractButton* buttonCaptioned(QMessageBox& box, const QString& caption)
{
    for (QAbstractButton* button : box.buttons())
        if (button->text().remove(QLatin1Char('&')) == caption)
            return button;
    return nullptr;
}

// Builds a Warning box titled "Korvane" with fixed text. The seam test compares these exact fields
// against what the answerer recorded.
MessageBox::Request request(const QVector<MessageBox::Button>& buttons)
{
    MessageBox::Request request;
    request.icon = QMessageBox::Warning;
    request.title = QStringLiteral("Korvane");
    request.text = QStringLiteral("Something happened.");
    request.buttons = buttons;
    return request;
}

} // namespace

// Needed so QTest can store the button list as a data column.
Q_DECLARE_METATYPE(QVector<MessageBox::Button>)

class TestMessageBox : public QObject
{
    Q_OBJECT

private slots:
    void realBoxAnswers_data();
    void realBoxAnswers();
    void serviceTextIsShownAsPlainText();
    void closeAllEndsEveryOpenBox();
    void seamAnswersWithoutShowing_data();
    void seamAnswersWithoutShowing();
};

// "expected" is the index of the pressed button in the given list, and -1 in escapeButton names no
// escape button. With no buttons given, one OK at index 0 is pressed by both a click and Escape.
// In "reject", "Stop" is index 1 of {yes, no}.
void TestMessageBox::realBoxAnswers_data()
{
    QTest::addColumn<QVector<MessageBox::Button>>("buttons");
    QTest::addColumn<int>("escapeButton");
    QTest::addColumn<QString>("click");
    QTest::addColumn<int>("expected");

    const MessageBox::Button yes{QStringLiteral("Go on"), QMessageBox::AcceptRole};
    const MessageBox::Button no{QStringLiteral("Stop"), QMessageBox::RejectRole};
    const MessageBox::Button activate{QStringLiteral("Activate"), QMessageBox::ActionRole};
    const MessageBox::Button later{QStringLiteral("Later"), QMessageBox::ActionRole};
    const MessageBox::Button sayNo{QStringLiteral("Nope"), QMessageBox::NoRole};
    const QString escape = ModalBoxAnswerer::ESCAPE;
    using Buttons = QVector<MessageBox::Button>;
    QTest::newRow("none given: OK") << Buttons{} << -1 << "OK" << 0;
    QTest::newRow("none given: escape is OK") << Buttons{} << -1 << escape << 0;
    QTest::newRow("accept") << Buttons{yes, no} << -1 << "Go on" << 0;
    QTest::newRow("reject") << Buttons{yes, no} << -1 << "Stop" << 1;
    QTest::newRow("escape takes the rejecting one") << Buttons{yes, no} << -1 << escape << 1;
    // Without a RejectRole button, Escape falls to the NoRole one, which is "Nope" at index 1.
    QTest::newRow("escape takes a no") << Buttons{yes, sayNo} << -1 << escape << 1;
    // Two ActionRole buttons give no role to pick, so escapeButton 1 names "Later" as the one
    // Escape presses.
    QTest::newRow("escape as named") << Buttons{activate, later} << 1 << escape << 1;
    // Button::ok() is matched by its "OK" caption and answers 0, its place in the list.
    QTest::newRow("standard ok beside ours")
        << Buttons{MessageBox::Button::ok(), no} << -1 << "OK" << 0;
}

void TestMessageBox::realBoxAnswers()
{
    QFETCH(QVector<MessageBox::Button>, buttons);
    QFETCH(int, escapeButton);
    QFETCH(QString, click);
    QFETCH(int, expected);

    // The click is captured by value because the lambda runs later, from the timer inside ask's
    // event loop.
    UserAtTheBox user([click](QMessageBox& box) {
        if (click == ModalBoxAnswerer::ESCAPE)
            QTest::keyClick(&box, Qt::Key_Escape);
        else
            QTest::mouseClick(buttonCaptioned(box, click), Qt::LeftButton);
    });
    MessageBox::Request asked = request(buttons);
    asked.escapeButton = escapeButton;
    QCOMPARE(MessageBox::ask(asked), expected);
    QVERIFY(user.acted());
    // Once ask returns, no modal box may remain open.
    QVERIFY(!QApplication::activeModalWidget());
}

void TestMessageBox::serviceTextIsShownAsPlainText()
{
    // Markup tags, a link and a bare '&' would be changed or hidden by a rich-text label. The
    // shown text must equal this string character for character.
    const QString fromService = QStringLiteral("<b>Account</b> <a href=\"x\">blocked</a> & co");
    UserAtTheBox user([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); });
    MessageBox::tell(QMessageBox::Warning, QStringLiteral("Korvane"), fromService);
    QVERIFY(user.acted());
    QCOMPARE(user.format(), Qt::PlainText);
    QCOMPARE(user.shownText(), fromService);
}

void TestMessageBox::closeAllEndsEveryOpenBox()
{
    // Boxes without an escape button ignore Escape and the close box; only closeAll ends them.
    // A second box opens over the first; once it shows, the program has to quit.
    const auto twoActions = [](const QString& first, const QString& second) {
        return request({{first, QMessageBox::ActionRole}, {second, QMessageBox::ActionRole}});
    };
    // -2 is a value ask is not expected to return here, so the check below shows the inner ask ran
    // and returned -1.
    int inner = -2;
    // A zero timer runs inside the outer ask's event loop, so the "C"/"D" box opens over the
    // "A"/"B" box.
    QTimer::singleShot(0, [&] { inner = MessageBox::ask(twoActions("C", "D")); });
    QTimer quitWhenBothShow;
    quitWhenBothShow.setInterval(5);
    connect(&quitWhenBothShow, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The "C" caption identifies the inner box. Reaching it means both boxes are open at that
        // moment.
        if (box && box->isVisible() && buttonCaptioned(*box, QStringLiteral("C"))) {
            quitWhenBothShow.stop();
            MessageBox::closeAll();
        }
    });
    quitWhenBothShow.start();
    // Only a test that went wrong comes to this: the boxes end all the same, and it fails below.
    bool gaveUp = false;
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, [&gaveUp] {
        gaveUp = true;
        MessageBox::closeAll();
    });
    giveUp.start(BOX_LIMIT_MS);
    // Both asks return -1 from one closeAll call. The inner ask returns first, because it runs
    // nested inside the outer box's loop.
    QCOMPARE(MessageBox::ask(twoActions("A", "B")), -1);
    QCOMPARE(inner, -1);
    // This proves the poller's closeAll ended the boxes, not the five-second fallback.
    QVERIFY(!gaveUp);
    QVERIFY(!QApplication::activeModalWidget());
}

void TestMessageBox::seamAnswersWithoutShowing_data()
{
    // "unexpected" is the answerer's count of boxes that came with no answer queued.
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("unexpected");

    QTest::newRow("a caption") << "Go on" << 0 << 0;
    QTest::newRow("another caption") << "Stop" << 1 << 0;
    QTest::newRow("escape") << ModalBoxAnswerer::ESCAPE << 1 << 0;
    // A caption the box does not have answers -1.
    QTest::newRow("a caption the box lacks") << "Maybe" << -1 << 0;
    // A null answer queues nothing, so the box is answered as Escape (the "Stop" RejectRole, index
    // 1) and counted as unexpected.
    QTest::newRow("no answer queued: escape") << QString() << 1 << 1;
}

void TestMessageBox::seamAnswersWithoutShowing()
{
    QFETCH(QString, answer);
    QFETCH(int, expected);
    QFETCH(int, unexpected);

    ModalBoxAnswerer answerer;
    // isNull, not isEmpty, tells the no-answer row apart, since only that row uses QString().
    if (!answer.isNull())
        answerer.answer(answer);
    bool modalSeen = false;
    // The callback runs when the seam handles the box. A false modalSeen shows that no real modal
    // widget was shown.
    answerer.onBox([&modalSeen] { modalSeen = QApplication::activeModalWidget() != nullptr; });
    const int pressed =
        MessageBox::ask(request({{QStringLiteral("Go on"), QMessageBox::AcceptRole},
                                 {QStringLiteral("Stop"), QMessageBox::RejectRole}}));
    QCOMPARE(pressed, expected);
    QVERIFY(!modalSeen);
    // The seam records each box it answers, and this ask made exactly one.
    QCOMPARE(answerer.boxes().size(), 1);
    QCOMPARE(answerer.unexpectedBoxes(), unexpected);
    const ModalBoxAnswerer::Box& box = answerer.boxes().first();
    QCOMPARE(box.title, QStringLiteral("Korvane"));
    QCOMPARE(box.text, QStringLiteral("Something happened."));
    QCOMPARE(box.buttons, (QStringList{QStringLiteral("Go on"), QStringLiteral("Stop")}));
    // The recorded box keeps the same plain-text format the real box uses.
    QCOMPARE(box.textFormat, Qt::PlainText);
    QCOMPARE(box.icon, QMessageBox::Warning);
    QVERIFY(!box.hasParent);
}

// The project's macro supplies main for this GUI test.
KORVANE_GUI_TEST_MAIN(TestMessageBox)
#include "test_message_box.moc"
