// A client of korvane-helper for tests: makes one call on the system bus as whatever user runs
// it, prints the answer, and with --stay keeps its connection (printing the helper's signals)
// until its standard input closes or it is killed.
//
//   helper_call [--stay] METHOD [ARG...] [-- METHOD [ARG...]]...
//   ARG: s:TEXT  s@FILE (the file's text)  i:N  u:N  route:DEST,PREFIX,GATEWAY,INDEX
// Prints "reply ARGS..." or "error NAME MESSAGE", one line per call, then "signal NAME ARGS..."
// lines.

#include "os/helper/helper_protocol.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>

namespace {

QTextStream out(stdout);

bool parseArgument(const QString& text, QVariant& value)
{
    if (text.startsWith(QLatin1String("s:"))) {
        value = text.mid(2);
    } else if (text.startsWith(QLatin1String("s@"))) {
        QFile file(text.mid(2));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        value = QString::fromUtf8(file.readAll());
    } else if (text.startsWith(QLatin1String("i:"))) {
        value = text.mid(2).toInt();
    } else if (text.startsWith(QLatin1String("u:"))) {
        value = text.mid(2).toUInt();
    } else if (text.startsWith(QLatin1String("route:"))) {
        const QStringList parts = text.mid(6).split(QLatin1Char(','));
        if (parts.size() != 4)
            return false;
        korvane::os::RouteRow row;
        row.destination = QHostAddress(parts.at(0));
        row.prefixLength = parts.at(1).toInt();
        row.gateway = parts.at(2).isEmpty() ? QHostAddress() : QHostAddress(parts.at(2));
        row.interfaceIndex = parts.at(3).toUInt();
        value = QVariant::fromValue(row);
    } else {
        return false;
    }
    return true;
}

QString shown(const QVariant& value)
{
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        if (argument.currentSignature() == QLatin1String("(iis)")) {
            korvane::os::SwitchResult r;
            argument >> r;
            return QStringLiteral("switch:%1,%2,%3").arg(r.outcome).arg(r.code).arg(r.detail);
        }
        if (argument.currentSignature() == QLatin1String("(iss)")) {
            korvane::os::DialUpResult r;
            argument >> r;
            return QStringLiteral("dialup:%1,%2,%3").arg(r.code()).arg(r.message, r.device);
        }
        return QStringLiteral("?") + argument.currentSignature();
    }
    return value.toString().replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

class SignalPrinter : public QObject
{
    Q_OBJECT
public slots:
    void onSignal(const QDBusMessage& message)
    {
        QStringList parts{QStringLiteral("signal"), message.member()};
        for (const QVariant& v : message.arguments())
            parts << shown(v);
        out << parts.join(QLatin1Char(' ')) << Qt::endl;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    korvane::helper::registerTypes();
    QStringList args = app.arguments().mid(1);
    const bool stay = !args.isEmpty() && args.first() == QLatin1String("--stay");
    if (stay)
        args.removeFirst();
    if (args.isEmpty()) {
        out << "usage: helper_call [--stay] METHOD [ARG...]" << Qt::endl;
        return 2;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    SignalPrinter printer;
    bus.connect(korvane::helper::serviceName, korvane::helper::objectPath,
                korvane::helper::interfaceName, QString(), &printer, SLOT(onSignal(QDBusMessage)));
    // Calls are separated by "--"; each answer is one line.
    bool allAnswered = true;
    while (!args.isEmpty()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            korvane::helper::serviceName, korvane::helper::objectPath,
            korvane::helper::interfaceName, args.takeFirst());
        while (!args.isEmpty()) {
            const QString text = args.takeFirst();
            if (text == QLatin1String("--"))
                break;
            QVariant value;
            if (!parseArgument(text, value)) {
                out << "usage: bad argument " << text << Qt::endl;
                return 2;
            }
            call << value;
        }
        const QDBusMessage answer = bus.call(call, QDBus::Block, 60000);
        if (answer.type() == QDBusMessage::ErrorMessage) {
            allAnswered = false;
            out << "error " << answer.errorName() << ' ' << answer.errorMessage() << Qt::endl;
        } else {
            QStringList parts{QStringLiteral("reply")};
            for (const QVariant& v : answer.arguments())
                parts << shown(v);
            out << parts.join(QLatin1Char(' ')) << Qt::endl;
        }
    }
    if (!stay)
        return allAnswered ? 0 : 1;
    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buffer[256];
        if (::fread(buffer, 1, 1, stdin) == 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return app.exec();
}

#include "helper_call.moc"
