// The application object carries the program's name, version, build properties and icon.

#include "application.h"
#include "resources/gui_resources.h"

#include <QIcon>
#include <QtTest>

class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    void carriesTheProgramsProperties();
};

void TestApplication::carriesTheProgramsProperties()
{
    // Every value checked here is set while Application is built in main, so the test reads qApp
    // and creates nothing itself.
    QCOMPARE(qApp->applicationName(), QStringLiteral("Korvane"));
    QCOMPARE(qApp->applicationVersion(), QStringLiteral("1.2.3.10"));
    QCOMPARE(qApp->property("AppBuildDate"), QVariant(QStringLiteral("2021-01-20")));
    // The integer form joins the dotted version's parts: 1, 2, 3 and 10 give 12310.
    QCOMPARE(qApp->property("APPLICATION_VERSION_INT"), QVariant(12310));
    const QIcon icon = QApplication::windowIcon();
    QVERIFY(!icon.isNull());
    // A non-null icon may still hold no image; a listed size shows at least one picture was
    // actually loaded.
    QVERIFY(!icon.availableSizes().isEmpty());
}

int main(int argc, char** argv)
{
    // Called before Application is built, so its resources are registered before the constructor
    // sets the icon.
    korvane::initGuiResources();
    Application app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_application.moc"
