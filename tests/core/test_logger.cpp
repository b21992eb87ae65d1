/*
 * Tests the logger and its Qt message handler end to end through a syslog event log that sends to
 * a Unix datagram socket the test binds in a temporary folder. Each record is parsed from its
 * syslog line form and checked for its priority, the ident KORVANE and this process's id. init
 * gives every test a fresh socket and event log and cleanup removes both; the last two tests swap
 * in a recording event log to check reentry and concurrent writers. A standard error capture
 * checks which message types also go there.
 */
#include "logger.h"
#include "os/linux/syslog_event_log.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

using korvane::Logger;
using korvane::LoggerSeverity;
using korvane::messageHandler;
using korvane::os::EventLog;
using korvane::os::SyslogEventLog;

Q_DECLARE_METATYPE(LoggerSeverity)
Q_DECLARE_METATYPE(QtMsgType)

namespace {

// Standard error of this process goes into a pipe while it lives.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
    {
        // Flushing first keeps output buffered earlier from ending up in the pipe.
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        // The capture is valid only when the saved copy, the pipe and the redirection all
        // succeeded. A non-blocking pipe lets text() stop reading once it is drained.
        m_valid = m_saved >= 0 && ::pipe2(m_pipe, O_NONBLOCK) == 0 &&
                  ::dup2(m_pipe[1], STDERR_FILENO) >= 0;
    }
    ~StandardErrorCapture()
    {
        restore();
        for (const int fd : m_pipe) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    bool isValid() const { return m_valid; }
    /// What was written so far; standard error is its own again afterwards.
    QString text()
    {
        // The write end stays open after restore, so reading never sees end of file; the
        // non-blocking read ends the loop with an error once nothing is left.
        restore();
        QByteArray bytes;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_pipe[0], buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<int>(n));
        return QString::fromLocal8Bit(bytes);
    }

private:
    void restore()
    {
        // Restoring twice is harmless: after the first time the saved descriptor is -1.
        if (m_saved < 0)
            return;
        // Pushes pending output into the pipe before the descriptor is switched back.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    int m_saved = -1;
    int m_pipe[2] = {-1, -1};
    bool m_valid = false;
};

// A syslog daemon's socket of our own: one datagram per record.
class SyslogSocket
{
public:
    SyslogSocket()
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const QByteArray path = QFile::encodeName(m_folder.filePath(QStringLiteral("log")));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must fit in sun_path with room for the terminating zero of the zeroed address;
        // otherwise the socket stays invalid.
        if (!m_folder.isValid() || m_fd < 0 || size_t(path.size()) >= sizeof address.sun_path)
            return;
        memcpy(address.sun_path, path.constData(), size_t(path.size()));
        m_valid = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SyslogSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SyslogSocket(const SyslogSocket&) = delete;
    SyslogSocket& operator=(const SyslogSocket&) = delete;

    bool isValid() const { return m_valid; }
    QString path() const { return m_folder.filePath(QStringLiteral("log")); }

    // The next record; empty when none came in time.
    QByteArray receive()
    {
        pollfd ready{m_fd, POLLIN, 0};
        // Waits at most five seconds for a record.
        if (::poll(&ready, 1, 5000) != 1)
            return QByteArray();
        QByteArray record(65536, '\0');
        const ssize_t size = ::recv(m_fd, record.data(), size_t(record.size()), 0);
        // A datagram larger than the buffer is cut to it; a failed recv gives an empty record.
        record.resize(size > 0 ? int(size) : 0);
        return record;
    }

private:
    QTemporaryDir m_folder;
    int m_fd = -1;
    bool m_valid = false;
};

struct SyslogRecord
{
    int priority = -1;
    QString ident;
    qint64 pid = 0;
    QString message;
};

SyslogRecord parse(const QByteArray& datagram)
{
    // Matches <priority>, a timestamp like "Jan  5 12:34:56" with a space-padded day, the ident up
    // to '[', the pid and the rest as message; DotMatchesEverything keeps multi-line messages
    // whole.
    static const QRegularExpression form(
        QStringLiteral(R"(^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ([^\[ ]+)\[(\d+)\]: (.*)$)"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(datagram));
    SyslogRecord record;
    // Without a match the priority stays -1, which receive() reports as a failure.
    if (match.hasMatch()) {
        record.priority = match.captured(1).toInt();
        record.ident = match.captured(2);
        record.pid = match.captured(3).toLongLong();
        record.message = match.captured(4);
    }
    return record;
}

class RecordingEventLog : public EventLog
{
public:
    // Records every write and then runs the hook, which lets a test raise messages from inside a
    // write.
    bool write(const QString& source, Type, const QString& message) override
    {
        sources << source;
        messages << message;
        if (onWrite)
            onWrite();
        return true;
    }

    QStringList sources;
    QStringList messages;
    std::function<void()> onWrite;
};

// Sent after a message that may not be logged: if the next record is this one, the earlier message
// wrote nothing.
const QString sentinel = QStringLiteral("sentinel");

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void defaultSocketIsTheSyslogDaemons();
    void writeLogCarriesPriorityAndIdent_data();
    void writeLogCarriesPriorityAndIdent();
    void emptyMessageWritesNothing();
    void messageHandlerByType_data();
    void messageHandlerByType();
    void installedHandlerTakesQtMessages();
    void unreachableDaemonIsNoFailureOfTheCaller();
    void handlerDoesNotEnterItself();
    void messagesFromManyThreadsAllArrive();

private:
    // The next record, with the source, process and form checked.
    SyslogRecord receive();

    std::unique_ptr<SyslogSocket> m_daemon;
};

void TestLogger::init()
{
    m_daemon = std::make_unique<SyslogSocket>();
    QVERIFY(m_daemon->isValid());
    // Replaces the logger's event log with one that writes to the test's socket instead of the
    // system daemon's.
    Logger::setEventLog(std::make_unique<SyslogEventLog>(m_daemon->path()));
}

void TestLogger::cleanup()
{
    // The event log is dropped before the socket it writes to.
    Logger::setEventLog(nullptr);
    m_daemon.reset();
}

SyslogRecord TestLogger::receive()
{
    const QByteArray datagram = m_daemon->receive();
    const SyslogRecord record = parse(datagram);
    // QVERIFY and QCOMPARE return from the function they are in, so they run in a lambda returning
    // void; the record is returned even when a check fails.
    [&] {
        QVERIFY2(record.priority >= 0, datagram.constData());
        QCOMPARE(record.ident, QStringLiteral("KORVANE"));
        QCOMPARE(record.pid, QCoreApplication::applicationPid());
    }();
    return record;
}

void TestLogger::defaultSocketIsTheSyslogDaemons()
{
    QCOMPARE(SyslogEventLog::defaultSocketPath(), QStringLiteral("/dev/log"));
}

void TestLogger::writeLogCarriesPriorityAndIdent_data()
{
    QTest::addColumn<LoggerSeverity>("severity");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QString>("message");
    QTest::newRow("info") << LoggerSeverity::Info << (LOG_USER | LOG_INFO)
                          << QStringLiteral("Korvane is started");
    QTest::newRow("warning") << LoggerSeverity::Warning << (LOG_USER | LOG_WARNING)
                             << QStringLiteral("route: \"exists\" 50%");
    QTest::newRow("error") << LoggerSeverity::Error << (LOG_USER | LOG_ERR)
                           << QStringLiteral("line one\nline two");
    // A severity outside the known values is logged as an error.
    QTest::newRow("unknown severity as error")
        << LoggerSeverity(7) << (LOG_USER | LOG_ERR) << QStringLiteral("seven");
    QTest::newRow("non-Latin text") << LoggerSeverity::Info << (LOG_USER | LOG_INFO)
                                    << QStringLiteral("Соединение установлено ✓");
}

void TestLogger::writeLogCarriesPriorityAndIdent()
{
    QFETCH(LoggerSeverity, severity);
    QFETCH(int, priority);
    QFETCH(QString, message);
    Logger().WriteLog(message, severity);
    const SyslogRecord record = receive();
    QCOMPARE(record.priority, priority);
    QCOMPARE(record.message, message);
}

void TestLogger::emptyMessageWritesNothing()
{
    Logger().WriteLog(QString(), LoggerSeverity::Error);
    Logger().WriteLog(sentinel, LoggerSeverity::Info);
    QCOMPARE(receive().message, sentinel);
}

void TestLogger::messageHandlerByType_data()
{
    QTest::addColumn<QtMsgType>("type");
    QTest::addColumn<int>("priority"); // -1: not in the event log
    QTest::addColumn<bool>("onStandardError");
    QTest::newRow("info") << QtInfoMsg << (LOG_USER | LOG_INFO) << false;
    QTest::newRow("warning") << QtWarningMsg << (LOG_USER | LOG_WARNING) << false;
    QTest::newRow("critical") << QtCriticalMsg << (LOG_USER | LOG_ERR) << false;
    // Debug messages go only to standard error and fatal ones neither there nor to the event log;
    // for both, the first record received is the sentinel.
    QTest::newRow("debug") << QtDebugMsg << -1 << true;
    QTest::newRow("fatal") << QtFatalMsg << -1 << false;
}

void TestLogger::messageHandlerByType()
{
    QFETCH(QtMsgType, type);
    QFETCH(int, priority);
    QFETCH(bool, onStandardError);
    const QMessageLogContext context("file.cpp", 12, "function", "category");
    {
        StandardErrorCapture captured;
        QVERIFY(captured.isValid());
        messageHandler(type, context, QStringLiteral("the message"));
        QCOMPARE(captured.text().contains(QLatin1String("the message")), onStandardError);
    }
    messageHandler(QtInfoMsg, context, sentinel);

    const SyslogRecord first = receive();
    if (priority < 0) {
        QCOMPARE(first.message, sentinel);
        return;
    }
    QCOMPARE(first.priority, priority);
    QCOMPARE(first.message, QStringLiteral("the message"));
    QCOMPARE(receive().message, sentinel);
}

void TestLogger::installedHandlerTakesQtMessages()
{
    const QtMessageHandler previous = qInstallMessageHandler(messageHandler);
    // The debug message reaches no syslog record, so three records arrive, in the order they were
    // raised.
    qInfo("information");
    qDebug("debugging");
    qWarning("warning");
    qCritical("critical");
    qInstallMessageHandler(previous);

    const int expected[] = {LOG_USER | LOG_INFO, LOG_USER | LOG_WARNING, LOG_USER | LOG_ERR};
    const QStringList texts{"information", "warning", "critical"};
    for (int i = 0; i < texts.size(); ++i) {
        const SyslogRecord record = receive();
        QCOMPARE(record.priority, expected[i]);
        QCOMPARE(record.message, texts[i]);
    }
}

void TestLogger::unreachableDaemonIsNoFailureOfTheCaller()
{
    SyslogEventLog nowhere(m_daemon->path() + QStringLiteral(".missing"));
    QVERIFY(!nowhere.write(QStringLiteral("KORVANE"), EventLog::Type::Error, sentinel));
    // Two hundred characters cannot fit in sun_path, so write fails.
    SyslogEventLog tooLong(QString(200, 'x'));
    QVERIFY(!tooLong.write(QStringLiteral("KORVANE"), EventLog::Type::Error, sentinel));
    Logger::setEventLog(std::make_unique<SyslogEventLog>(m_daemon->path() + ".missing"));
    // With the daemon unreachable, the handler still returns normally to its caller.
    messageHandler(QtCriticalMsg, QMessageLogContext(), sentinel);
}

void TestLogger::handlerDoesNotEnterItself()
{
    auto recording = std::make_unique<RecordingEventLog>();
    RecordingEventLog& log = *recording;
    // The event log warns while it writes, once through Qt and once straight into the handler.
    log.onWrite = [] {
        qWarning("raised while writing");
        messageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("raised again"));
    };
    Logger::setEventLog(std::move(recording));
    const QtMessageHandler previous = qInstallMessageHandler(messageHandler);
    // Both warnings raised inside the write, the one through Qt and the direct one, are dropped,
    // so only "outer" reaches the log.
    messageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("outer"));
    // With the hook cleared, "after" shows the handler writes again once the outer call has
    // returned.
    log.onWrite = nullptr;
    messageHandler(QtInfoMsg, QMessageLogContext(), QStringLiteral("after"));
    qInstallMessageHandler(previous);

    QCOMPARE(log.messages, (QStringList{"outer", "after"}));
    QCOMPARE(log.sources, (QStringList{"KORVANE", "KORVANE"}));
}

void TestLogger::messagesFromManyThreadsAllArrive()
{
    auto recording = std::make_unique<RecordingEventLog>();
    RecordingEventLog& log = *recording;
    Logger::setEventLog(std::move(recording));
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                messageHandler(QtWarningMsg, QMessageLogContext(),
                               QStringLiteral("%1/%2").arg(t).arg(i));
        });
    }
    for (auto& writer : writers)
        writer.join();

    // Four threads of 200 give 800 distinct "thread/index" messages; the right count with no
    // duplicates means none was lost or written twice.
    QCOMPARE(log.messages.size(), threads * perThread);
    QStringList sorted = log.messages;
    sorted.removeDuplicates();
    QCOMPARE(sorted.size(), threads * perThread);
}

QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
