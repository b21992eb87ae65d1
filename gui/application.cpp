#include "application.h"

#include "product.h"

#include <QIcon>
#include <QVariant>

namespace {

const char BUILD_DATE[] = "2021-01-20";

} // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv)
{
    setProperty("AppBuildDate", QString::fromLatin1(BUILD_DATE));
    setProperty("APPLICATION_VERSION_INT", korvane::product::versionNumber);
    setApplicationName(QString::fromLatin1(korvane::product::name));
    setApplicationVersion(QString::fromLatin1(korvane::product::version));
    setWindowIcon(QIcon(QStringLiteral("://pictures/korvane.ico")));
}
