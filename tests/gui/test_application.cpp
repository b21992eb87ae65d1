// The application object carries the program's name, version, build properties and icon.

#include "application.h"
#include "product.h"
#include "resources/gui_resources.h"

#include <QDate>
#include <QDateTime>
#include <QIcon>
#include <QProcess>
#include <QtTest>

class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    void carriesTheProgramsProperties();
};

namespace {

// The version the packaging reads from the project() line of the top CMakeLists.txt.
QString projectVersion()
{
    QProcess script;
    script.start(qEnvironmentVariable("KORVANE_SOURCE_DIR") +
                     QStringLiteral("/scripts/package-version"),
                 QStringList());
    if (!script.waitForFinished(10000) || script.exitCode() != 0)
        return QString();
    return QString::fromLatin1(script.readAllStandardOutput()).trimmed();
}

} // namespace

void TestApplication::carriesTheProgramsProperties()
{
    const QString version = projectVersion();
    QVERIFY(!version.isEmpty());
    QCOMPARE(qApp->applicationName(), QStringLiteral("Korvane"));
    QCOMPARE(qApp->applicationVersion(), version);
    // The build's own date in ISO form, which the language switch turns into the About tab's
    // "Updated on" date; how it is chosen is checked where it is made (test_build_date).
    const QString buildDate = qApp->property("AppBuildDate").toString();
    QCOMPARE(buildDate, QString::fromLatin1(korvane::product::buildDate));
    const QDate date = QDate::fromString(buildDate, Qt::ISODate);
    QVERIFY2(date.isValid(), qPrintable(buildDate));
    QVERIFY(date <= QDateTime::currentDateTimeUtc().date());
    // The service's number for the version: its digits run together (1.2.3.10 is 12310).
    QCOMPARE(qApp->property("APPLICATION_VERSION_INT"),
             QVariant(QString(version).remove(QLatin1Char('.')).toInt()));
    const QIcon icon = QApplication::windowIcon();
    QVERIFY(!icon.isNull());
    QVERIFY(!icon.availableSizes().isEmpty());
}

int main(int argc, char** argv)
{
    korvane::initGuiResources();
    Application app(argc, argv);
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_application.moc"
