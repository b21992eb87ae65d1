// The start of the Korvane program around its elevated restart, as a real process:
//   elevation_probe                      unelevated: asks the program named by KORVANE_TEST_PKEXEC
//                                        for an elevated copy of itself and reports the answer;
//                                        elevated (that copy): opens the display, reports what it
//                                        finds in the settings, then changes them
//   elevation_probe write LANG TOKEN     writes a language and a sign-in token to the settings
//   elevation_probe show                 reports the settings

#include "os/linux/invoking_user.h"
#include "os/linux/linux_privileges.h"
#include "settings.h"

#include <QApplication>
#include <QScreen>
#include <cstdio>
#include <unistd.h>

using namespace korvane;

namespace {

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

void showSettings(const QString& who)
{
    Settings settings;
    say(who + " language: " + settings.getSelectedLanguage());
    say(who + " token: " + settings.token());
    say(who + " email: " + settings.getEmail());
}

int elevatedCopy(int argc, char** argv)
{
    // The environment is as pkexec left it: no platform chosen, so this is the display's.
    QApplication app(argc, argv);
    say(QStringLiteral("copy uid: %1").arg(::getuid()));
    say("copy platform: " + QGuiApplication::platformName());
    say(QStringLiteral("copy screen: %1x%2")
            .arg(app.primaryScreen()->size().width())
            .arg(app.primaryScreen()->size().height()));
    showSettings(QStringLiteral("copy"));
    Settings settings;
    settings.setSelectedLanguage(QStringLiteral("ger"));
    settings.setToken(QStringLiteral("token-of-the-elevated-copy"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    os::InvokingUser::adopt();
    const QStringList arguments = [&]() {
        QStringList list;
        for (int i = 1; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    if (arguments.value(0) == QLatin1String("write") && arguments.size() == 3) {
        Settings settings;
        settings.setSelectedLanguage(arguments.at(1));
        settings.setToken(arguments.at(2));
        settings.setEmail(QStringLiteral("user@example.org"));
        return 0;
    }
    if (arguments.value(0) == QLatin1String("show")) {
        showSettings(QStringLiteral("user"));
        return 0;
    }
    if (!arguments.isEmpty())
        return 2;
    os::LinuxPrivileges privileges(QString::fromLocal8Bit(qgetenv("KORVANE_TEST_PKEXEC")));
    if (privileges.isAdministrator())
        return elevatedCopy(argc, argv);
    say(privileges.runElevatedCopy() ? "elevated: yes" : "elevated: no, going on");
    return 0;
}
