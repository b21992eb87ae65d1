#include "application.h"

#include <QIcon>
#include <QVariant>

const char g_version_string[] = "1.2.3.10";
const char g_app_name[] = "Korvane";
const char g_version_int[] = "12310";
const char g_build_date[] = "2021-01-20";

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setProperty("AppBuildDate", QString::fromLatin1(g_build_date));
    setProperty("APPLICATION_VERSION_INT", QByteArray(g_version_int).toInt(nullptr, 10));
    setApplicationName(QString::fromLatin1(g_app_name));
    setApplicationVersion(QString::fromLatin1(g_version_string));
    setWindowIcon(QIcon(QStringLiteral("://pictures/korvane.ico")));
}
