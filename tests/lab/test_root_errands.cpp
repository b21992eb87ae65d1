// The channel through which an unprivileged inner run asks its root outer run for root-only lab
// acts: only names from the fixed list are run, anything else is refused with a clear answer, and
// an inner run whose outer side is gone gets a failure at once instead of waiting.

#include "support/root_errands.h"

#include <QtTest>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvane::test;

namespace {

/// Sends raw bytes on the inner end, as a hostile inner run could, and returns the raw answer.
QByteArray askRaw(int fd, const QByteArray& request)
{
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) !=
        ssize_t(request.size()))
        return QByteArrayLiteral("<not sent>");
    QByteArray answer(4096, Qt::Uninitialized);
    const ssize_t got = ::recv(fd, answer.data(), size_t(answer.size()), 0);
    answer.resize(got > 0 ? int(got) : 0);
    return answer;
}

int innerFdOf(const RootErrandServer& server)
{
    return server.innerEnvironment().value(QStringLiteral("KORVANE_ROOT_ERRANDS_FD")).toInt();
}

} // namespace

class TestRootErrands : public QObject
{
    Q_OBJECT

private slots:
    void anythingButAKnownNameIsRefused_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("unknown name") << QByteArrayLiteral("reboot");
        QTest::newRow("a command after a name") << QByteArrayLiteral("break; rm -rf /");
        QTest::newRow("a name with a newline") << QByteArrayLiteral("restore\n");
        QTest::newRow("a path") << QByteArrayLiteral("/usr/sbin/nft");
        QTest::newRow("a long message") << QByteArray(60000, 'x');
    }

    void anythingButAKnownNameIsRefused()
    {
        QFETCH(QByteArray, request);
        RootErrandServer server{LabEnv()};
        QVERIFY(server.isValid());
        const int fd = innerFdOf(server);
        auto answer = std::async(std::launch::async, [fd, request] { return askRaw(fd, request); });
        // The server answers from the event loop.
        QTRY_VERIFY(answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
        QCOMPARE(answer.get(), QByteArrayLiteral("failed\nno such errand"));
    }

    void askingWithoutAnOuterRunFailsAtOnce()
    {
        QVERIFY(!RootErrands::available());
        const ErrandAnswer answer = RootErrands::ask(RootErrand::BreakServers);
        QVERIFY(!answer.ok);
        QVERIFY(!answer.text.isEmpty());
        QCOMPARE(RootErrands::networkLeftovers(), QStringList{answer.text});
    }

    void anOuterRunThatEndedAnswersNothing()
    {
        int ends[2] = {-1, -1};
        QCOMPARE(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        ::close(ends[0]);
        qputenv("KORVANE_ROOT_ERRANDS_FD", QByteArray::number(ends[1]));
        QElapsedTimer waited;
        waited.start();
        const ErrandAnswer answer = RootErrands::ask(RootErrand::RestoreServers);
        qunsetenv("KORVANE_ROOT_ERRANDS_FD");
        ::close(ends[1]);
        QVERIFY(!answer.ok);
        QVERIFY(waited.elapsed() < 5000);
    }
};

QTEST_GUILESS_MAIN(TestRootErrands)
#include "test_root_errands.moc"
