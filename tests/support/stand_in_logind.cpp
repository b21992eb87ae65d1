#include "support/stand_in_logind.h"

#include "event_wait.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QVector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace korvane::test {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.login1");
const QString PATH = QStringLiteral("/org/freedesktop/login1");
const QString INTERFACE = QStringLiteral("org.freedesktop.login1.Manager");
const QString CONNECTION_NAME = QStringLiteral("korvane-test-logind");
const char* const BUS_VARIABLE = "KORVANE_STAND_IN_LOGIND_BUS";
const int START_LIMIT_MS = 10000;

/// The manager object: Inhibit hands out the read end of a pipe and keeps the write end, so it
/// can tell whether the holder still has the descriptor open; Announce and Inhibitors are the
/// test's own.
class Manager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~Manager() override
    {
        for (int fd : held)
            ::close(fd);
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString&, const QString&, const QString&, const QString&)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        held << ends[1];
        QDBusUnixFileDescriptor handed(ends[0]); // duplicates it
        ::close(ends[0]);
        return handed;
    }
    void Announce(bool start) { emit PrepareForSleep(start); }
    int Inhibitors()
    {
        int open = 0;
        for (int fd : held) {
            // Asking for no events still lets poll report POLLERR, and the zero timeout only
            // checks without waiting; e.g. two inhibitors handed out and one closed by its holder
            // gives 1.
            pollfd look{fd, 0, 0};
            // The write end reports an error once every copy of the read end is closed.
            if (::poll(&look, 1, 0) == 0 || (look.revents & POLLERR) == 0)
                ++open;
        }
        return open;
    }

signals:
    void PrepareForSleep(bool start);

private:
    QVector<int> held;
};

} // namespace

StandInLogind::~StandInLogind()
{
    for (QProcess* process : {&standIn, &daemon}) {
        process->kill();
        process->waitForFinished(3000);
    }
    QDBusConnection::disconnectFromBus(CONNECTION_NAME);
}

bool StandInLogind::start()
{
    daemon.start(QStringLiteral("dbus-daemon"),
                 {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    if (!daemon.waitForStarted(START_LIMIT_MS) || !daemon.waitForReadyRead(START_LIMIT_MS)) {
        lastError = QStringLiteral("dbus-daemon did not start: ") + daemon.errorString();
        return false;
    }
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KORVANE_STAND_IN_LOGIND"), QStringLiteral("1"));
    environment.insert(QString::fromLatin1(BUS_VARIABLE), address);
    standIn.setProcessEnvironment(environment);
    standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standIn.start(QCoreApplication::applicationFilePath(), {"serveStandInLogind"});
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < START_LIMIT_MS && standIn.state() != QProcess::NotRunning) {
        if (bus().interface()->isServiceRegistered(SERVICE))
            return true;
        EventWait().run(50);
    }
    lastError = QStringLiteral("the stand-in logind did not come up");
    return false;
}

QDBusConnection StandInLogind::bus() const
{
    return QDBusConnection::connectToBus(address, CONNECTION_NAME);
}

bool StandInLogind::announce(bool start)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Announce"));
    call << start;
    // Not awaited: the program under test is in this process, and handles the signal once the
    // caller lets its events run.
    call.setAutoStartService(false);
    return bus().send(call);
}

int StandInLogind::inhibitors()
{
    const QDBusMessage call =
        QDBusMessage::createMethodCall(SERVICE, PATH, INTERFACE, QStringLiteral("Inhibitors"));
    // BlockWithGui keeps events running while waiting, so code in this process can still handle
    // them; a failed call reads as -1, which matches no real count.
    const QDBusReply<int> reply = bus().call(call, QDBus::BlockWithGui, 5000);
    return reply.isValid() ? reply.value() : -1;
}

bool StandInLogind::waitForInhibitors(int count)
{
    QElapsedTimer waited;
    waited.start();
    while (inhibitors() != count) {
        if (waited.elapsed() > 5000)
            return false;
        EventWait().run(50);
    }
    return true;
}

bool StandInLogind::serve()
{
    QDBusConnection connection = QDBusConnection::connectToBus(
        qEnvironmentVariable(BUS_VARIABLE), QStringLiteral("korvane-stand-in-logind"));
    Manager manager;
    if (!connection.registerObject(
            PATH, &manager, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !connection.registerService(SERVICE))
        return false;
    // Runs until the process is killed; nothing quits this loop.
    QEventLoop().exec(); // until killed
    return true;
}

} // namespace korvane::test

#include "stand_in_logind.moc"
