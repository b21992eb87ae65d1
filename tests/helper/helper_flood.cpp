// Hostile and patient callers of korvane-helper for the bus tests and the flood benchmark, run as
// the test's unprivileged users on the system bus.
//
//   helper_flood flood METHOD COUNT BYTES
//       COUNT calls of METHOD that want no reply, each with a text of BYTES characters (none
//       when 0), sent as fast as the bus takes them. Prints "sent COUNT MS" once the bus has
//       them all, then stays on the bus until its standard input closes.
//   helper_flood probe METHOD PERIOD_MS
//       Calls METHOD on one connection every PERIOD_MS until its standard input closes, each call
//       awaited as long as the program awaits a command. Prints "answer MS reply" or
//       "answer MS error NAME MESSAGE" for each.
//   helper_flood stalling-agent METHOD CALLS
//       Registers a polkit authentication agent for this process that never answers, as a
//       password prompt nobody types into, then makes CALLS calls of METHOD at once, each as the
//       program makes it. Prints
//       "begin MS" when polkit asks the agent, "answer MS ..." as above, and "cancel MS" when
//       polkit withdraws its question, waiting for that at most 3 s after the answer.

#include "helper_interfaces.h"
#include "os/helper/helper_protocol.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

QTextStream out(stdout);
QElapsedTimer sinceStart;

QDBusMessage helperCall(const QString& method)
{
    return QDBusMessage::createMethodCall(korvane::helper::serviceName, korvane::helper::objectPath,
                                          helperInterfaceOf(method), method);
}

void printAnswer(const QDBusMessage& answer, qint64 ms)
{
    if (answer.type() == QDBusMessage::ErrorMessage)
        out << "answer " << ms << " error " << answer.errorName() << ' '
            << answer.errorMessage().left(200) << Qt::endl;
    else
        out << "answer " << ms << " reply" << Qt::endl;
}

/// Stays on the bus until standard input closes, so the caller's name lives meanwhile.
int stayUntilInputCloses(QCoreApplication& app)
{
    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buffer[256];
        if (::read(fileno(stdin), buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return app.exec();
}

int flood(QCoreApplication& app, const QString& method, int count, int bytes)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    const QString text(bytes, QLatin1Char('x'));
    QElapsedTimer sending;
    sending.start();
    for (int i = 0; i < count; ++i) {
        QDBusMessage call = helperCall(method);
        if (bytes > 0)
            call << text;
        // A method call sent without waiting goes out as one that wants no reply.
        bus.send(call);
    }
    // The bus keeps the order of one sender's messages: once it answers this, it has them all.
    bus.call(QDBusMessage::createMethodCall(
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")),
             QDBus::Block, 120000);
    out << "sent " << count << ' ' << sending.elapsed() << Qt::endl;
    return stayUntilInputCloses(app);
}

/// Whether standard input has closed, without waiting for it.
bool inputClosed()
{
    pollfd input{fileno(stdin), POLLIN, 0};
    if (::poll(&input, 1, 0) <= 0)
        return false;
    char buffer[256];
    return ::read(fileno(stdin), buffer, sizeof buffer) <= 0;
}

int probe(const QString& method, int periodMs)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    const int timeout = korvane::helper::CallTimeouts().commandMs;
    while (!inputClosed()) {
        QElapsedTimer waited;
        waited.start();
        const QDBusMessage answer = bus.call(helperCall(method), QDBus::Block, timeout);
        printAnswer(answer, waited.elapsed());
        const qint64 rest = periodMs - waited.elapsed();
        if (rest > 0)
            ::usleep(useconds_t(rest * 1000));
    }
    return 0;
}

/// polkit's authentication agent that takes every question and never answers it.
class StallingAgent : public QDBusVirtualObject
{
public:
    bool cancelled = false;

    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        if (message.member() == QLatin1String("BeginAuthentication")) {
            out << "begin " << sinceStart.elapsed() << Qt::endl;
        } else if (message.member() == QLatin1String("CancelAuthentication")) {
            cancelled = true;
            out << "cancel " << sinceStart.elapsed() << Qt::endl;
        }
        return true; // never answered
    }
};

quint64 ownStartTime()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Field 22, counted after the command's closing parenthesis (field 2).
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(19).toULongLong();
}

int stallingAgent(const QString& method, int calls)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    StallingAgent agent;
    const QString path = QStringLiteral("/com/korvane/test/StallingAgent");
    if (!bus.registerVirtualObject(path, &agent)) {
        out << "error the agent's object cannot be registered" << Qt::endl;
        return 1;
    }
    QDBusMessage registration =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
                                       QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                       QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                       QStringLiteral("RegisterAuthenticationAgent"));
    QDBusArgument subject;
    subject.beginStructure();
    subject << QStringLiteral("unix-process")
            << QVariantMap{{QStringLiteral("pid"), QVariant::fromValue(uint(::getpid()))},
                           {QStringLiteral("start-time"), QVariant::fromValue(ownStartTime())},
                           {QStringLiteral("uid"), QVariant::fromValue(qint32(::getuid()))}};
    subject.endStructure();
    registration << QVariant::fromValue(subject) << QStringLiteral("C") << path;
    const QDBusMessage registered = bus.call(registration, QDBus::Block, 10000);
    if (registered.type() != QDBusMessage::ReplyMessage) {
        out << "error no agent: " << registered.errorMessage() << Qt::endl;
        return 1;
    }
    QDBusMessage call = helperCall(method);
    call.setInteractiveAuthorizationAllowed(true);
    QElapsedTimer waited;
    waited.start();
    QList<QDBusPendingCall> pending;
    for (int i = 0; i < calls; ++i)
        pending << bus.asyncCall(call, korvane::helper::CallTimeouts().commandMs);
    // Printed in the order they come.
    while (!pending.isEmpty()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        for (auto p = pending.begin(); p != pending.end();) {
            if (!p->isFinished()) {
                ++p;
                continue;
            }
            printAnswer(p->reply(), waited.elapsed());
            p = pending.erase(p);
        }
    }
    QElapsedTimer after;
    after.start();
    while (!agent.cancelled && after.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    sinceStart.start();
    korvane::helper::registerTypes();
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    if (mode == QLatin1String("flood") && args.size() == 4)
        return flood(app, args.at(1), args.at(2).toInt(), args.at(3).toInt());
    if (mode == QLatin1String("probe") && args.size() == 3)
        return probe(args.at(1), args.at(2).toInt());
    if (mode == QLatin1String("stalling-agent") && args.size() == 3)
        return stallingAgent(args.at(1), args.at(2).toInt());
    out << "usage: helper_flood flood METHOD COUNT BYTES | probe METHOD PERIOD_MS | "
           "stalling-agent METHOD CALLS"
        << Qt::endl;
    return 2;
}
