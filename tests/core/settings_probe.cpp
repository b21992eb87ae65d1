// Runs the settings or the language start-up in a process of its own, so that a test can choose
// the user, the working directory and the system locale. Prints "name=value" lines.
#include "language_master.h"
#include "settings.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    app.setProperty("AppBuildDate", QStringLiteral("2021-01-20"));
    const QStringList args = app.arguments();
    const QString command = args.value(1);

    korvane::Settings settings;
    QTextStream out(stdout);
    out.setCodec("UTF-8");
    if (command == QLatin1String("set-email")) {
        settings.setEmail(args.value(2));
    } else if (command == QLatin1String("sign-in")) {
        settings.setToken(args.value(2));
    } else if (command == QLatin1String("startup-language")) {
        korvane::LanguageMaster master(settings);
        master.initStartupLanguage();
        out << "text=" << QCoreApplication::translate("QObject", "label.probe") << '\n';
        out << "date=" << app.property("AppLocaleDateString").toString() << '\n';
    } else if (command != QLatin1String("read")) {
        return 2;
    }
    out << "token=" << settings.token() << '\n';
    out << "email=" << settings.getEmail() << '\n';
    out << "language=" << settings.getSelectedLanguage() << '\n';
    return 0;
}
