// Where the update launcher and the downloaded package are looked for, for a program in the
// build tree and for the installed one.

#include "install_layout.h"

#include <QtTest>

using korvane::InstallLayout;

class TestInstallLayout : public QObject
{
    Q_OBJECT

private slots:
    void folders_data();
    void folders();
};

void TestInstallLayout::folders_data()
{
    QTest::addColumn<QString>("programDirectory");
    QTest::addColumn<QString>("relayDirectory");
    QTest::addColumn<QString>("updateDirectory");

    const QString bin = QStringLiteral(KORVANE_INSTALL_BINDIR);
    const QString relay = QStringLiteral(KORVANE_INSTALL_RELAYDIR);
    // The user's own cache folder, as the XDG variable names it.
    qputenv("XDG_CACHE_HOME", "/home/someone/.cache");
    const QString state = QStringLiteral("/home/someone/.cache/korvane/update");
    QTest::newRow("build tree") << "/src/build/bin"
                                << "/src/build/bin"
                                << "/src/build/bin";
    QTest::newRow("installed program") << bin << relay << state;
    QTest::newRow("installed program, trailing slash") << bin + "/" << relay << state;
    QTest::newRow("installed relay") << relay << relay << state;
    QTest::newRow("a folder below the installed one")
        << bin + "/korvane" << bin + "/korvane" << bin + "/korvane";
    QTest::newRow("a folder named like the installed one") << bin + "x" << bin + "x" << bin + "x";
}

void TestInstallLayout::folders()
{
    QFETCH(QString, programDirectory);
    QFETCH(QString, relayDirectory);
    QFETCH(QString, updateDirectory);
    QCOMPARE(InstallLayout::relayDirectory(programDirectory), relayDirectory);
    QCOMPARE(InstallLayout::updateDirectory(programDirectory), updateDirectory);
}

QTEST_GUILESS_MAIN(TestInstallLayout)
#include "test_install_layout.moc"
