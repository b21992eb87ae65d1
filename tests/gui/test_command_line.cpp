// The program's command line, answered by the real program without any display: the help and
// the version on the standard output with status 0, any other argument refused with status 2.

#include "support/program_run.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

using namespace korvane::test;

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void answersWithoutDisplay_data();
    void answersWithoutDisplay();
};

// Each row is a complete run of the program. The exit code decides which stream must carry text:
// status 0 needs the `out` fragment on standard output and nothing on standard error, and any
// other status needs the reverse. `out` and `err` are substrings, not whole outputs.
void TestCommandLine::answersWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    // The version line is joined at compile time from the KORVANE_VERSION macro. Both the long and
    // the short flag must print exactly this line, newline included, somewhere on standard output.
    const QString version = QStringLiteral("korvane " KORVANE_VERSION "\n");
    QTest::newRow("version") << QStringList{"--version"} << 0 << version << QString();
    QTest::newRow("short version") << QStringList{"-v"} << 0 << version << QString();
    // The help is only checked for naming another option: the text from `--help` must mention
    // `--version`, and the text from `-h` must mention `--help`.
    QTest::newRow("help") << QStringList{"--help"} << 0 << QStringLiteral("--version") << QString();
    QTest::newRow("short help") << QStringList{"-h"} << 0 << QStringLiteral("--help") << QString();
    // `--help-all` is refused as an unknown option, so no extra help text is printed and nothing
    // reaches standard output.
    QTest::newRow("help with Qt's options") << QStringList{"--help-all"} << 2 << QString()
                                            << QStringLiteral("Unknown option 'help-all'.");
    QTest::newRow("unknown option") << QStringList{"--connect"} << 2 << QString()
                                    << QStringLiteral("Unknown option 'connect'.\nTry '");
    QTest::newRow("positional argument") << QStringList{"germany"} << 2 << QString()
                                         << QStringLiteral("unexpected argument 'germany'");
    QTest::newRow("Qt's own option") << QStringList{"-platform", "offscreen"} << 2 << QString()
                                     << QStringLiteral("Unknown option 'platform'.");
    QTest::newRow("value to a flag") << QStringList{"--version=2"} << 2 << QString()
                                     << QStringLiteral("Unexpected value after '--version'.");
    // A valid flag does not rescue an invalid one beside it: the whole line is refused with status
    // 2, and no help is printed.
    QTest::newRow("help beside a bad one") << QStringList{"--help", "--bogus"} << 2 << QString()
                                           << QStringLiteral("Unknown option 'bogus'.");
}

void TestCommandLine::answersWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    // No display of any kind: a start that reached the window would fail on its platform.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM is removed as well, so an inherited setting such as offscreen cannot let a
    // wrongly started window come up.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(programPath(), arguments);
    // waitForFinished returns false on timeout, so a program that hangs fails here instead of
    // being read half-finished.
    QVERIFY(program.waitForFinished(PROGRAM_END_LIMIT_MS));
    const QString stdOut = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());

    // NormalExit is checked first, because the exit code of a crashed process carries no meaning.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    if (exitCode == 0) {
        QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
        QVERIFY2(stdErr.isEmpty(), qPrintable(stdErr));
    } else {
        QVERIFY2(stdOut.isEmpty(), qPrintable(stdOut));
        QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
    }
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
