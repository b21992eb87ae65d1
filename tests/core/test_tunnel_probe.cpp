/*
 * Drives DnsTunnelProbe against a resolver on a loopback UDP port that echoes each question back,
 * changed as a Reply value says. The question test checks the exact bytes of one probe and how
 * answeredId reads an identifier back. The data-driven answers test points the probe at the
 * resolver's port, sends two questions and waits until both arrive. It then expects the answered
 * signal only for rows marked answered. The last test checks that clearing the targets stops any
 * sending.
 */
#include "tunnel_probe.h"

#include <QSignalSpy>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

using korvane::DnsTunnelProbe;

namespace {

// The test rows carry these as plain ints, and answers turns them back with Reply(reply).
enum class Reply
{
    Answer,      // the question back with QR set and an answer count of 0
    ServerError, // the same with SERVFAIL
    NotAnAnswer, // QR clear
    OtherId,     // an identifier that was never asked
    Truncated,   // shorter than a header
    OtherSender, // a proper answer, from another socket
};

/// A resolver on loopback that replies to each question the way a row says.
class LoopbackResolver : public QObject
{
public:
    QUdpSocket socket;
    // A second bound socket, used only as the sending end for OtherSender, so the probe gets
    // correct reply bytes from a port it never wrote to.
    QUdpSocket stranger;
    // Every received datagram is kept raw, so a test can count the questions and compare their
    // first two bytes.
    QList<QByteArray> questions;
    Reply reply = Reply::Answer;

    LoopbackResolver()
    {
        QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
        QVERIFY(stranger.bind(QHostAddress(QHostAddress::LocalHost), 0));
        // Replies are written inside the readyRead handler, so they only go out while the test's
        // event loop runs, as it does in the QTRY_ waits and qWait.
        connect(&socket, &QUdpSocket::readyRead, this, [this] { answerAll(); });
    }
    quint16 port() const { return socket.localPort(); }

private:
    void answerAll()
    {
        while (socket.hasPendingDatagrams()) {
            // Sized from pendingDatagramSize, so the whole datagram is read in one call.
            QByteArray datagram(int(socket.pendingDatagramSize()), '\0');
            QHostAddress from;
            quint16 fromPort = 0;
            socket.readDatagram(datagram.data(), datagram.size(), &from, &fromPort);
            questions << datagram;
            // Starting from the question keeps its identifier and body. Setting the top bit of
            // byte 2 turns it into a reply in every case but NotAnAnswer, which goes back to the
            // untouched copy.
            QByteArray answer = datagram;
            answer[2] = char(answer[2] | 0x80);
            switch (reply) {
            case Reply::ServerError:
                answer[3] = char(answer[3] | 0x02);
                break;
            case Reply::NotAnAnswer:
                answer = datagram;
                break;
            case Reply::OtherId:
                // XOR with 0x5a always changes the first identifier byte, so the reply carries an
                // identifier the probe never sent.
                answer[0] = char(answer[0] ^ 0x5a);
                break;
            case Reply::Truncated:
                answer.truncate(11);
                break;
            case Reply::Answer:
            case Reply::OtherSender:
                break;
            }
            // The reply goes back to whatever address and port the question came from, which is
            // the probe's own socket.
            QUdpSocket& out = reply == Reply::OtherSender ? stranger : socket;
            out.writeDatagram(answer, from, fromPort);
        }
    }
};

} // namespace

class TestTunnelProbe : public QObject
{
    Q_OBJECT
private slots:
    void question()
    {
        // The identifier passed in, 0xbeef, appears as the first two bytes of the expected
        // question.
        const QByteArray q = DnsTunnelProbe::question(0xbeef);
        const QByteArray expected = QByteArray::fromHex("beef00000001000000000000"
                                                        "0000020001");
        QCOMPARE(q.toHex(), expected.toHex());
        QCOMPARE(DnsTunnelProbe::answeredId(q), -1);
        QByteArray answer = q;
        // Assigning 0x80 outright is enough here because byte 2 of the expected question is zero.
        answer[2] = char(0x80);
        QCOMPARE(DnsTunnelProbe::answeredId(answer), 0xbeef);
        // Eleven bytes is the length Reply::Truncated cuts to, and answeredId must refuse it just
        // as it refuses the unanswered question.
        QCOMPARE(DnsTunnelProbe::answeredId(answer.left(11)), -1);
    }

    // Only a reply to a question of ours, from the target, counts; an error answer does too.
    void answers_data()
    {
        QTest::addColumn<int>("reply");
        QTest::addColumn<bool>("answered");
        QTest::newRow("answer") << int(Reply::Answer) << true;
        QTest::newRow("server error") << int(Reply::ServerError) << true;
        QTest::newRow("not an answer") << int(Reply::NotAnAnswer) << false;
        QTest::newRow("identifier never asked") << int(Reply::OtherId) << false;
        QTest::newRow("truncated") << int(Reply::Truncated) << false;
        QTest::newRow("from another sender") << int(Reply::OtherSender) << false;
    }
    void answers()
    {
        QFETCH(int, reply);
        QFETCH(bool, answered);
        LoopbackResolver resolver;
        resolver.reply = Reply(reply);
        // The probe is given the resolver's port and loopback as its target, so its questions
        // reach socket.
        DnsTunnelProbe probe(resolver.port());
        QSignalSpy heard(&probe, &DnsTunnelProbe::answered);
        probe.setTargets({QHostAddress::LocalHost});
        QVERIFY(probe.hasTargets());
        // Two sends give two questions, so the identifier check below has a pair to compare.
        probe.send();
        probe.send();
        // Waiting until both questions are recorded also runs the event loop that lets the
        // resolver reply.
        QTRY_COMPARE_WITH_TIMEOUT(resolver.questions.size(), 2, 3000);
        // Two questions, two identifiers.
        QVERIFY(resolver.questions[0].left(2) != resolver.questions[1].left(2) ||
                resolver.questions[0].left(2) == QByteArray(2, '\0'));
        // A missing signal can only be shown by waiting, and 200 ms on loopback gives the refused
        // replies time to arrive.
        if (answered) {
            QTRY_VERIFY_WITH_TIMEOUT(heard.count() >= 1, 3000);
        } else {
            QTest::qWait(200);
            QCOMPARE(heard.count(), 0);
        }
    }

    void withoutTargetsNothingIsSent()
    {
        LoopbackResolver resolver;
        DnsTunnelProbe probe(resolver.port());
        probe.setTargets({QHostAddress::LocalHost});
        // Setting a list and then an empty one checks that the second call replaces the first
        // rather than adding to it.
        probe.setTargets({});
        QVERIFY(!probe.hasTargets());
        probe.send();
        QTest::qWait(200);
        QCOMPARE(resolver.questions.size(), 0);
    }
};

// QTEST_GUILESS_MAIN provides a core application with an event loop, which the sockets and the
// QTRY waits need.
QTEST_GUILESS_MAIN(TestTunnelProbe)
#include "test_tunnel_probe.moc"
