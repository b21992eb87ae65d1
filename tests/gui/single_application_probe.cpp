// The single-application helper as a real process:
//   single_application_probe <key> [message]  - first instance: prints "running: no", its channel
//       path, then every message it receives, and ends after the message "quit"; a later instance
//       prints "running: yes" and sends the message ("sent: yes" or "sent: no")
//   single_application_probe --connect <path>  - only tries the channel at path ("connected: ...")

#include "single_application.h"

#include <QLocalSocket>
#include <cstdio>

namespace {

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], "--connect") == 0) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromLocal8Bit(argv[2]));
        say(socket.waitForConnected(5000) ? "connected: yes" : "connected: no");
        return 0;
    }
    if (argc < 2)
        return 2;
    const QString key = QString::fromLocal8Bit(argv[1]);
    Gui::SingleApplication app(argc, argv, key);
    if (app.isRunning()) {
        say("running: yes");
        say(app.sendMessage(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString()) ? "sent: yes"
                                                                                    : "sent: no");
        return 0;
    }
    say("running: no");
    say("channel: " + Gui::SingleApplication::channelPath(key));
    QObject::connect(&app, &Gui::SingleApplication::messageReceived, [&app](const QString& text) {
        say("message: " + text);
        if (text == QLatin1String("quit"))
            app.quit();
    });
    return app.exec();
}
