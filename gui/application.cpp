#include "application.h"

#include "product.h"

#include <QIcon>
#include <QVariant>

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setProperty("AppBuildDate", QString::fromLatin1(korvane::product::buildDate));
    setProperty("APPLICATION_VERSION_INT", korvane::product::versionNumber);
    setApplicationName(QString::fromLatin1(korvane::product::name));
    setApplicationVersion(QString::fromLatin1(korvane::product::version));
    setWindowIcon(QIcon(QStringLiteral("://pictures/korvane.ico")));
}
