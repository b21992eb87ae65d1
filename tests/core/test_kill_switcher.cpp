/*
 * Tests a kill switcher that cuts the network through a fake platform when the kill switch setting
 * is on, then gives it back and probes a fake server API until the internet answers or a time
 * limit passes. Every test builds its own KillSwitcher over the same three fakes, which init()
 * puts back to a working, uncut state. The optional fourth constructor argument is the pause
 * between probes in milliseconds and the fifth a clock. The tests follow the normal order,
 * stopInternet at a break and startInternet before a connect, and check the platform calls each
 * step records.
 */
#include "conn_fakes.h"
#include "kill_switcher.h"
#include "support/log_capture.h"

#include <QtTest>

using korvane::KillSwitcher;

class TestKillSwitcher : public QObject
{
    Q_OBJECT
private:
    // The fakes live as long as the test object and are shared by every test, so init() must reset
    // each field a test may change.
    FakeServerApi api;
    FakeSettings settings;
    FakePlatform platform;

private slots:
    void init()
    {
        api.internet = true;
        api.internetCalls = 0;
        api.onInternetCheck = nullptr;
        settings.killSwitch = true;
        // Taking the calls empties the recorded call list, so each test sees only its own calls.
        platform.takeCalls();
        platform.turnOnChanges = true;
        platform.turnOnResult = OperationResult();
        platform.turnOffResult = OperationResult();
        platform.disabledDevices = false;
    }

    // The three-argument constructor takes its probe pause from PROBE_PAUSE_MS.
    void defaults()
    {
        QCOMPARE(KillSwitcher::PROBE_PAUSE_MS, 500);
        QCOMPARE(KillSwitcher(api, platform, settings).probePause(), 500);
    }

    void firstStartWithNothingCut()
    {
        platform.turnOnChanges = false;
        // A 10 ms pause keeps the probing tests short.
        KillSwitcher ks(api, platform, settings, 10);
        // With nothing cut, startInternet still asks the platform to turn the network on; since
        // the fake reports no change, no probe is made and the answer is false.
        QCOMPARE(ks.startInternet(30), false);
        QCOMPARE(platform.takeCalls(), QStringList({"turnOn"}));
        QCOMPARE(api.internetCalls, 0);
        // Restored now: further calls answer at once.
        QCOMPARE(ks.startInternet(30), true);
        QVERIFY(platform.takeCalls().isEmpty());
    }

    void cutAndRestore()
    {
        KillSwitcher ks(api, platform, settings, 10);
        ks.stopInternet();
        QVERIFY(ks.isInternetOff());
        ks.stopInternet(); // already cut: nothing more
        QCOMPARE(platform.takeCalls(), QStringList({"turnOff"}));
        QCOMPARE(ks.startInternet(15), true);
        // One probe suffices because the fake API reports the internet as up.
        QCOMPARE(api.internetCalls, 1);
        QVERIFY(!ks.isInternetOff());
    }

    void cutReportsOnlyWhatHolds_data()
    {
        QTest::addColumn<bool>("cutFails");
        QTest::addColumn<bool>("cutAlreadyInPlace");
        QTest::addColumn<bool>("reportedCut");
        QTest::newRow("cut made") << false << false << true;
        QTest::newRow("cut failed, network still up") << true << false << false;
        QTest::newRow("cut failed, an earlier cut holds") << true << true << true;
    }
    // isInternetOff follows whether a cut holds, not whether the last cut succeeded: a failed
    // turnOff still counts when the platform reports devices already disabled. ignoreMessage makes
    // the run fail unless exactly that warning is logged.
    void cutReportsOnlyWhatHolds()
    {
        QFETCH(bool, cutFails);
        QFETCH(bool, cutAlreadyInPlace);
        QFETCH(bool, reportedCut);
        if (cutFails)
            platform.turnOffResult = OperationResult(QStringLiteral("Operation not permitted"));
        platform.disabledDevices = cutAlreadyInPlace;
        KillSwitcher ks(api, platform, settings, 10);
        const char* const line = reportedCut ? "Internet stopped by killswitch"
                                             : "Internet not stopped by killswitch: "
                                               "\"Operation not permitted\"";
        QTest::ignoreMessage(QtWarningMsg, line);
        ks.stopInternet();
        QCOMPARE(ks.isInternetOff(), reportedCut);
        // A failed cut is tried again at the next break.
        if (!reportedCut)
            QTest::ignoreMessage(QtWarningMsg, line);
        ks.stopInternet();
        // Only a cut that is not held is tried again, so turnOff runs once when the cut holds and
        // twice when it failed.
        QCOMPARE(platform.count("turnOff"), reportedCut ? 1 : 2);
    }

    void settingOffCutsNothing()
    {
        settings.killSwitch = false;
        KillSwitcher ks(api, platform, settings, 10);
        ks.stopInternet();
        QVERIFY(!ks.isInternetOff());
        QVERIFY(platform.takeCalls().isEmpty());
    }

    // The wait for the network after a restore runs on a clock of the test's own, on which each
    // probe takes 250 ms: probes go on while the limit has not passed (the last one starts right
    // at it), then the wait gives up with the network given back. Between two probes it pauses.
    void waitForTheNetwork_data()
    {
        QTest::addColumn<int>("answeringProbe");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("probes");
        QTest::newRow("answers at once") << 1 << true << 1;
        QTest::newRow("answers at the third probe") << 3 << true << 3;
        QTest::newRow("answers at the last probe within the limit") << 5 << true << 5;
        QTest::newRow("stays away") << 0 << false << 5;
    }
    void waitForTheNetwork()
    {
        QFETCH(int, answeringProbe);
        QFETCH(bool, answered);
        QFETCH(int, probes);
        const int pauseMs = 50;
        // A wait that never ended would probe on and on: this many probes end it, to fail below.
        const int runawayProbes = 50;
        // The test's own clock in milliseconds; only the probe callback moves it, 250 at a time.
        qint64 now = 0;
        // Real time, used only to measure the pauses between probes.
        QElapsedTimer real;
        real.start();
        QVector<qint64> probedAt;
        api.internet = false;
        api.onInternetCheck = [&] {
            probedAt << real.elapsed();
            now += 250;
            // Trace for a limit of 1 (1000 ms on this clock): probes start at 0, 250, 500, 750 and
            // 1000, so five in all; after the fifth the clock reads 1250 and the wait stops.
            api.internet = probedAt.size() == answeringProbe || probedAt.size() >= runawayProbes;
        };
        // The clock lambda replaces real time, so the probe count depends only on the 250 ms
        // steps.
        KillSwitcher ks(api, platform, settings, pauseMs, [&now] { return now; });
        ks.stopInternet();
        // A wait that gives up logs this warning; a wait that is answered must not.
        if (!answered)
            QTest::ignoreMessage(QtWarningMsg, "Internet started after killswitch");

        QCOMPARE(ks.startInternet(1), answered);
        QCOMPARE(probedAt.size(), probes);
        // Probes are paused between tries, not fired back to back (a timer may end a little
        // early, never much).
        for (int i = 1; i < probedAt.size(); ++i)
            QVERIFY2(probedAt[i] - probedAt[i - 1] >= pauseMs * 8 / 10,
                     qPrintable(QString::number(probedAt[i] - probedAt[i - 1])));
        // Even a wait that gave up leaves the network restored.
        QVERIFY(!ks.isInternetOff());
    }

    void failedRestoreIsNotRestored()
    {
        KillSwitcher ks(api, platform, settings, 10);
        ks.stopInternet();
        platform.turnOnResult = OperationResult(QStringLiteral("Network enable failed"));
        QCOMPARE(ks.startInternet(15), false);
        // A restore the platform refused keeps the cut in force, so the next startInternet calls
        // turnOn again.
        QVERIFY(ks.isInternetOff());
        platform.turnOnResult = OperationResult();
        QCOMPARE(ks.startInternet(15), true);
        QCOMPARE(platform.count("turnOn"), 2);
    }

    // A failed restore is worth a warning only where a cut was there to lift.
    void failedRestoreWarnsOnlyAboutACut_data()
    {
        QTest::addColumn<bool>("cutByThisRun");
        QTest::addColumn<bool>("cutInPlace");
        QTest::addColumn<bool>("warned");
        QTest::newRow("nothing cut") << false << false << false;
        QTest::newRow("cut by this run") << true << true << true;
        QTest::newRow("cut left in place by another run") << false << true << true;
    }
    void failedRestoreWarnsOnlyAboutACut()
    {
        QFETCH(bool, cutByThisRun);
        QFETCH(bool, cutInPlace);
        QFETCH(bool, warned);
        KillSwitcher ks(api, platform, settings, 10);
        if (cutByThisRun)
            ks.stopInternet();
        // Set after any stop, so it is what the platform reports at restore time.
        platform.disabledDevices = cutInPlace;
        platform.turnOnResult = OperationResult(QStringLiteral("Operation not permitted"));
        korvane::test::LogCapture log;
        QCOMPARE(ks.startInternet(15), false);
        const QString line = QStringLiteral("Internet not restored after killswitch");
        QVERIFY2(log.count(QtWarningMsg, line) == (warned ? 1 : 0), qPrintable(log.dump()));
        // The first count checks the restore warning itself; the second checks that no other
        // warning was logged beside it.
        QCOMPARE(log.count(QtWarningMsg, QString()), warned ? 1 : 0);
    }

    void enableNetDevicesEndsTheCutOnlyWhenNoneIsLeft_data()
    {
        QTest::addColumn<bool>("cutLeft");
        QTest::newRow("network given back") << false;
        QTest::newRow("a cut still in place") << true;
    }
    // enableNetDevices succeeds either way, but the kill switcher counts the cut as over only when
    // the platform reports no disabled devices; otherwise the next startInternet lifts it again
    // with turnOn.
    void enableNetDevicesEndsTheCutOnlyWhenNoneIsLeft()
    {
        QFETCH(bool, cutLeft);
        KillSwitcher ks(api, platform, settings, 10);
        ks.stopInternet();
        platform.disabledDevices = cutLeft;
        QVERIFY(ks.enableNetDevices());
        QCOMPARE(ks.isInternetOff(), cutLeft);
        QCOMPARE(ks.haveDisabledNetDevicesByKillSwitch(), cutLeft);
        platform.takeCalls();
        // A lifted cut needs no second lift before the next connect.
        QCOMPARE(ks.startInternet(15), true);
        QCOMPARE(platform.takeCalls(), cutLeft ? QStringList({"turnOn"}) : QStringList());
    }

    void destructionRestoresOnlyWhenCut_data()
    {
        QTest::addColumn<bool>("cut");
        QTest::newRow("cut") << true;
        QTest::newRow("untouched") << false;
    }
    // The kill switcher's destructor gives the network back only when it made a cut; calls are
    // taken just before the scope ends, so the count holds the destructor's call alone.
    void destructionRestoresOnlyWhenCut()
    {
        QFETCH(bool, cut);
        {
            KillSwitcher ks(api, platform, settings, 10);
            if (cut)
                ks.stopInternet();
            platform.takeCalls();
        }
        QCOMPARE(platform.count("turnOnNetDevices"), cut ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestKillSwitcher)
#include "test_kill_switcher.moc"
