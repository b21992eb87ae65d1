// The spinner's geometry and its timer, and the hover button's signals.

#include "hover_push_button.h"
#include "support/gui/gui_test_main.h"
#include "waiting_indicator.h"
#include "waiting_plate.h"

#include <QEnterEvent>

using Gui::WaitingIndicator;

// Drives the waiting widgets through Qt Test slots, each of which builds its own widgets, so no
// state carries from one slot to the next. A data-driven table checks WaitingIndicator's static
// capsuleGeometry for several sides. Live widgets are then shown and hidden to check that the
// spinner's timer runs only while it is visible, that WaitingPlate centres its child indicator and
// starts and stops it, and that HoverPushButton emits its enter and leave signals when it is sent
// synthetic events.
class TestWaitingWidgets : public QObject
{
    Q_OBJECT

private slots:
    void capsuleGeometry_data();
    void capsuleGeometry();
    void spinnerTurnsOnlyWhileShown();
    void plateHoldsTheSpinnerInItsCentre();
    void hoverButtonReportsEnterAndLeave();
};

void TestWaitingWidgets::capsuleGeometry_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("outer");
    QTest::addColumn<int>("inner");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("corner");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");

    // Above 32 pixels the capsules are four tenths of their length wide, up to it a half.
    QTest::newRow("48") << 48 << 23 << 11 << 12 << 4 << 2 << -2 << -23;
    // Rows 33 and 32 straddle the width rule: both have length 8, four tenths of which is 3.2,
    // expected as 3, while 32 takes the half, 4. In every row length is outer minus inner, corner
    // is half the width, x is minus the corner and y minus the outer radius, e.g. 48: 23 − 11 =
    // 12, corner 2, x −2, y −23.
    QTest::newRow("33") << 33 << 16 << 8 << 8 << 3 << 1 << -1 << -16;
    QTest::newRow("32") << 32 << 15 << 7 << 8 << 4 << 2 << -2 << -15;
    // A one-pixel side leaves no room, so every field is expected to be zero.
    QTest::newRow("1") << 1 << 0 << 0 << 0 << 0 << 0 << 0 << 0;
}

void TestWaitingWidgets::capsuleGeometry()
{
    QFETCH(int, side);
    const WaitingIndicator::CapsuleGeometry g = WaitingIndicator::capsuleGeometry(side);
    QTEST(g.outerRadius, "outer");
    QTEST(g.innerRadius, "inner");
    QTEST(g.length, "length");
    QTEST(g.width, "width");
    QTEST(g.cornerRadius, "corner");
    QTEST(g.x, "x");
    QTEST(g.y, "y");
}

void TestWaitingWidgets::spinnerTurnsOnlyWhileShown()
{
    WaitingIndicator spinner;
    spinner.resize(48, 48);
    // Resizing alone does not start the timer; only showing does.
    QVERIFY(!spinner.isSpinning());
    spinner.show();
    QVERIFY(spinner.isSpinning());
    const int start = spinner.angle();
    QVERIFY(QTest::qWaitFor([&] { return spinner.angle() != start; }, 2000));
    // Each tick moves the angle by a multiple of 45.
    QCOMPARE(spinner.angle() % 45, 0);
    spinner.hide();
    QVERIFY(!spinner.isSpinning());
    // Showing again restarts the timer, so hiding is not a final stop.
    spinner.show();
    QVERIFY(spinner.isSpinning());
}

void TestWaitingWidgets::plateHoldsTheSpinnerInItsCentre()
{
    QWidget window;
    window.resize(400, 520);
    Gui::WaitingPlate plate(&window);
    plate.setGeometry(window.rect());
    // Hidden before the window appears, so the spinner is idle until beginWaiting.
    plate.hide();
    window.show();
    auto* spinner = plate.findChild<WaitingIndicator*>(QStringLiteral("indicator_"));
    QVERIFY(spinner);
    QVERIFY(!spinner->isSpinning());
    plate.beginWaiting();
    // Lets queued show and layout events run before the spinner's state and geometry are read.
    QCoreApplication::processEvents();
    QVERIFY(spinner->isSpinning());
    QCOMPARE(spinner->size(), QSize(48, 48));
    const QPoint centre = spinner->geometry().center();
    // The centre of 400×520 is (200, 260); one pixel of slack allows for rounding an even-sized
    // rectangle's centre.
    QVERIFY(qAbs(centre.x() - 200) <= 1);
    QVERIFY(qAbs(centre.y() - 260) <= 1);
    plate.endWaiting();
    QVERIFY(!spinner->isSpinning());
}

void TestWaitingWidgets::hoverButtonReportsEnterAndLeave()
{
    Gui::HoverPushButton button;
    button.show();
    QSignalSpy entered(&button, &Gui::HoverPushButton::hoverEntered);
    QSignalSpy left(&button, &Gui::HoverPushButton::hoverLeaved);
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&button, &enter);
    QCOMPARE(entered.count(), 1);
    // Entering must not also emit the leave signal.
    QCOMPARE(left.count(), 0);
    QCoreApplication::sendEvent(&button, &leave);
    QCOMPARE(left.count(), 1);
}

KORVANE_GUI_TEST_MAIN(TestWaitingWidgets)
#include "test_waiting_widgets.moc"
