// Message boxes with the program's own Yes and No, and the small widget tools.

#include "support/gui/gui_test_main.h"
#include "support/gui/modal_box_answerer.h"
#include "utils/qt_tools.h"
#include "utils/view_manager_utils.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

using korvane::test::ModalBoxAnswerer;

// Checks ViewManagerUtils' message boxes and wait cursor, and QtTools' button padding.
// ModalBoxAnswerer is told which caption to click before a box opens, and it records each box it
// sees (title, text, captions, parent, the click), so a blocking call returns without a person.
// The answer table shows that the program's own Yes and No captions come back as Ok and Cancel,
// and that escape falls to whatever the box's buttons allow. The remaining slots check that boxes
// get no parent, that the wait cursor counts nested calls, and that padding widens a button by the
// padding on both sides of its text.
class TestViewManagerUtils : public QObject
{
    Q_OBJECT

private slots:
    void answersMapYesToOkAndNoToCancel_data();
    void answersMapYesToOkAndNoToCancel();
    void boxesHaveNoParent();
    void waitCursorNests();
    void buttonPaddingWidensAroundTheText();
};

void TestViewManagerUtils::answersMapYesToOkAndNoToCancel_data()
{
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QString>("click");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<int>("expected");

    const int yesNo = QMessageBox::Yes | QMessageBox::No;
    const QStringList yesNoCaptions{QStringLiteral("YES"), QStringLiteral("No")};
    // The box shows the program's captions "YES" and "No"; clicking them yields Ok and Cancel, not
    // Yes and No.
    QTest::newRow("yes") << yesNo << "YES" << yesNoCaptions << int(QMessageBox::Ok);
    QTest::newRow("no") << yesNo << "No" << yesNoCaptions << int(QMessageBox::Cancel);
    QTest::newRow("escape on yes/no")
        << yesNo << ModalBoxAnswerer::ESCAPE << yesNoCaptions << int(QMessageBox::Cancel);
    QTest::newRow("ok only") << int(QMessageBox::Ok) << "OK" << QStringList{"OK"}
                             << int(QMessageBox::Ok);
    // With OK as the only button, escape still yields Ok.
    QTest::newRow("escape on ok only") << int(QMessageBox::Ok) << ModalBoxAnswerer::ESCAPE
                                       << QStringList{"OK"} << int(QMessageBox::Ok);
    // Only Yes is recaptioned here; the standard Cancel keeps its caption and its own value.
    QTest::newRow("yes beside a standard cancel")
        << int(QMessageBox::Yes | QMessageBox::Cancel) << "Cancel" << QStringList{"YES", "Cancel"}
        << int(QMessageBox::Cancel);
}

void TestViewManagerUtils::answersMapYesToOkAndNoToCancel()
{
    QFETCH(int, buttons);
    QFETCH(QString, click);
    QFETCH(QStringList, captions);
    QFETCH(int, expected);

    ViewManagerUtils utils;
    // The click is set before question runs, since question is what opens the box.
    ModalBoxAnswerer answerer;
    answerer.answer(click);
    const QMessageBox::StandardButton answer =
        utils.question(QStringLiteral("Title"), QStringLiteral("Text"),
                       QMessageBox::StandardButtons(buttons), QMessageBox::NoButton);

    QCOMPARE(int(answer), expected);
    QCOMPARE(answerer.boxes().size(), 1);
    const ModalBoxAnswerer::Box& box = answerer.boxes().first();
    QCOMPARE(box.title, QStringLiteral("Title"));
    QCOMPARE(box.text, QStringLiteral("Text"));
    QCOMPARE(box.answer, click);
    // A box's buttons can be laid out in a platform-dependent order, so both lists are sorted
    // before comparing.
    QStringList shown = box.buttons;
    shown.sort();
    captions.sort();
    QCOMPARE(shown, captions);
}

void TestViewManagerUtils::boxesHaveNoParent()
{
    ViewManagerUtils utils;
    QWidget page;
    page.show();
    utils.setParentForMessages(&page);
    QCOMPARE(utils.parentForMessages(), &page);

    ModalBoxAnswerer answerer;
    answerer.answer(QStringLiteral("OK"));
    utils.warning(QStringLiteral("W"), QStringLiteral("T"), QMessageBox::Ok, QMessageBox::NoButton);
    QCOMPARE(answerer.boxes().size(), 1);
    // A parent was set and reads back, yet the box itself is created without one.
    QVERIFY(!answerer.boxes().first().hasParent);
}

void TestViewManagerUtils::waitCursorNests()
{
    ViewManagerUtils utils;
    QWidget page;
    utils.setParentForMessages(&page);
    utils.showWaitCursor(true);
    utils.showWaitCursor(true);
    // Two nested calls disable the page; it stays disabled until as many restores have run.
    QVERIFY(!page.isEnabled());
    utils.restoreCursor();
    QVERIFY(!page.isEnabled());
    utils.restoreCursor();
    QVERIFY(page.isEnabled());
    // The last restore also leaves no override cursor on the application.
    QVERIFY(!QApplication::overrideCursor());
}

void TestViewManagerUtils::buttonPaddingWidensAroundTheText()
{
    QPushButton button(QStringLiteral("Connect now"));
    button.setMinimumHeight(37);
    QtTools::setButtonTextPadding(&button, 10);
    const int text = QFontMetrics(button.font()).horizontalAdvance(button.text());
    // Padding of 10 is added on each side: for text 80 pixels wide the minimum width is 100, while
    // the height stays 37.
    QCOMPARE(button.minimumWidth(), text + 20);
    QCOMPARE(button.minimumHeight(), 37);
}

KORVANE_GUI_TEST_MAIN(TestViewManagerUtils)
#include "test_view_manager_utils.moc"
