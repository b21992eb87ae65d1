// A client of korvane-helper for tests: makes one call on the system bus as whatever user runs
// it, prints the answer, and with --stay keeps its connection (printing the helper's signals)
// until its standard input closes or it is killed.
//
//   helper_call [--stay] METHOD [ARG...] [-- METHOD [ARG...]]...
//   A METHOD "await:TEXT" waits (at most 30 s) for a signal of the helper whose printed line
//   holds TEXT, as a client waits for OpenVPN's progress before its next step. Each await
//   consumes what it saw up to its TEXT: the next one waits for what comes after.
//   ARG: s:TEXT  s@FILE (the file's text)  i:N  u:N  route:DEST,PREFIX,GATEWAY,INDEX
//        (INDEX may be @DEVICE: that device's index when the call is made)
//        h@FILE (the file, open)  ay@FILE (the file's bytes)
//        as:TEXT,TEXT...  fd:stdin (this process's standard input)
//        policy:STATE,KILLSWITCH,LOCKDOWN,LAN[,ADDRESS/PORT/TRANSPORT...][,svc=ADDRESS/PORT/
//        TRANSPORT...][,dev=DEVICE][,dns][,keep]
//        (the state, booleans and the transport as numbers, sent as they are; no device: empty)
// Prints "reply ARGS..." or "error NAME MESSAGE", one line per call, then "signal NAME ARGS..."
// lines.

#include "helper_interfaces.h"
#include "os/helper/helper_protocol.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <QDBusUnixFileDescriptor>

#include <cstdio>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

namespace {

QTextStream out(stdout);

bool appendEndpoint(QDBusArgument& argument, const QString& text)
{
    const QStringList fields = text.split(QLatin1Char('/'));
    if (fields.size() != 3)
        return false;
    argument.beginStructure();
    argument << fields.at(0) << quint16(fields.at(1).toUInt()) << qint32(fields.at(2).toInt());
    argument.endStructure();
    return true;
}

bool appendEndpoints(QDBusArgument& argument, const QStringList& endpoints)
{
    argument.beginArray(qMetaTypeId<korvane::os::VpnEndpoint>());
    for (const QString& endpoint : endpoints) {
        if (!appendEndpoint(argument, endpoint))
            return false;
    }
    argument.endArray();
    return true;
}

/// Built as the bus carries it, so that a row may send what the product's types would not hold.
bool parsePolicy(const QString& text, QVariant& value)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() < 4)
        return false;
    QString device;
    bool tunnelResolversOnly = false;
    bool keep = false;
    QStringList endpoints;
    QStringList service;
    for (const QString& part : parts.mid(4)) {
        if (part.startsWith(QLatin1String("dev=")))
            device = part.mid(4);
        else if (part == QLatin1String("dns"))
            tunnelResolversOnly = true;
        else if (part == QLatin1String("keep"))
            keep = true;
        else if (part.startsWith(QLatin1String("svc=")))
            service << part.mid(4);
        else
            endpoints << part;
    }
    QDBusArgument argument;
    argument.beginStructure();
    argument << qint32(parts.at(0).toInt()) << (parts.at(1) == QLatin1String("1"))
             << (parts.at(2) == QLatin1String("1")) << (parts.at(3) == QLatin1String("1"))
             << device;
    if (!appendEndpoints(argument, endpoints) || !appendEndpoints(argument, service))
        return false;
    argument << tunnelResolversOnly << keep;
    argument.endStructure();
    value = QVariant::fromValue(argument);
    return true;
}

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
        row.interfaceIndex = parts.at(3).startsWith(QLatin1Char('@'))
                                 ? if_nametoindex(parts.at(3).mid(1).toLatin1().constData())
                                 : parts.at(3).toUInt();
        value = QVariant::fromValue(row);
    } else if (text.startsWith(QLatin1String("h@"))) {
        // The file handed over open, as the program hands over an update.
        const int fd = ::open(QFile::encodeName(text.mid(2)).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        value = QVariant::fromValue(QDBusUnixFileDescriptor(fd));
        ::close(fd);
    } else if (text.startsWith(QLatin1String("ay@"))) {
        QFile file(text.mid(3));
        if (!file.open(QIODevice::ReadOnly))
            return false;
        value = file.readAll();
    } else if (text == QLatin1String("fd:stdin")) {
        value = QVariant::fromValue(QDBusUnixFileDescriptor(fileno(stdin)));
    } else if (text.startsWith(QLatin1String("as:"))) {
        value = text.mid(3).split(QLatin1Char(','), Qt::SkipEmptyParts);
    } else if (text.startsWith(QLatin1String("policy:"))) {
        return parsePolicy(text.mid(7), value);
    } else {
        return false;
    }
    return true;
}

QString shown(const QVariant& value)
{
    if (value.canConvert<QDBusArgument>())
        return QStringLiteral("?") + value.value<QDBusArgument>().currentSignature();
    if (value.userType() == QMetaType::QStringList)
        return QStringLiteral("as:") + value.toStringList().join(QLatin1Char(','));
    return value.toString().replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

class SignalPrinter : public QObject
{
    Q_OBJECT
public:
    /// Whether a signal holding `text` came since the last await, waiting for it at most
    /// `timeoutMs`.
    bool await(const QString& text, int timeoutMs)
    {
        QElapsedTimer waited;
        waited.start();
        while (!m_seen.contains(text) && waited.elapsed() < timeoutMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        const int at = m_seen.indexOf(text);
        if (at < 0)
            return false;
        m_seen = m_seen.mid(at + text.size());
        return true;
    }

public slots:
    void onSignal(const QDBusMessage& message)
    {
        QStringList parts{QStringLiteral("signal"), message.member()};
        for (const QVariant& v : message.arguments())
            parts << shown(v);
        const QString line = parts.join(QLatin1Char(' '));
        m_seen += line + QLatin1Char('\n');
        out << line << Qt::endl;
    }

private:
    QString m_seen;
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
    // The helper's signals of every interface (QtDBus takes no wildcard for both at once).
    for (const HelperInterface& interface : helperInterfaces)
        bus.connect(korvane::helper::serviceName, korvane::helper::objectPath,
                    QString::fromLatin1(interface.name), QString(), &printer,
                    SLOT(onSignal(QDBusMessage)));
    // Calls are separated by "--"; each answer is one line.
    bool allAnswered = true;
    while (!args.isEmpty()) {
        if (args.first().startsWith(QLatin1String("await:"))) {
            const QString text = args.takeFirst().mid(6);
            if (!args.isEmpty() && args.first() == QLatin1String("--"))
                args.removeFirst();
            if (!printer.await(text, 30000)) {
                out << "error no signal with " << text << Qt::endl;
                return 1;
            }
            continue;
        }
        const QString method = args.takeFirst();
        QDBusMessage call = QDBusMessage::createMethodCall(korvane::helper::serviceName,
                                                           korvane::helper::objectPath,
                                                           helperInterfaceOf(method), method);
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
