/*
 * Exercises the vici codec and client end to end. encodeMessage and decodeMessage turn a
 * ViciSection tree into its byte form and back, and encodePacket and decodePacket put the packet
 * type, name and a four-byte length in front of that form. ViciClient is then run against a
 * FakeViciServer that stays silent, sends garbage or answers properly. Each *_data slot fills a
 * table that its paired slot reads one row at a time through QFETCH. The byte helpers build the
 * expected encodings by hand, so the exact wire layout is pinned and not only a round trip.
 */
#include "fake_vici_server.h"
#include "os/linux/vici_client.h"

#include <QtTest>

using namespace korvane::os;

// Registering both types lets QTest data columns and QFETCH carry sections and packets by value.
Q_DECLARE_METATYPE(korvane::os::ViciSection)
Q_DECLARE_METATYPE(korvane::os::ViciPacket)

namespace {

// Each integer is truncated to one char, so bytes({3, 4}) gives the two bytes 0x03 0x04, which the
// tests read as an element type followed by a length.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// head is taken by value, so the caller's array stays unchanged, and the text goes in without its
// terminating zero: withText(bytes({3, 4}), "key1") is six bytes, type, length and the four name
// bytes.
QByteArray withText(QByteArray head, const char* text)
{
    return head.append(text);
}

/// `depth` nested sections named "s", all closed.
QByteArray nested(int depth)
{
    QByteArray out;
    // Each opening is type 1, name length 1, name 's', and each closing is the single byte 2, so
    // nested(2) gives 1 1 s 1 1 s 2 2.
    for (int i = 0; i < depth; ++i)
        out.append(bytes({1, 1, 's'}));
    for (int i = 0; i < depth; ++i)
        out.append(char(2));
    return out;
}

} // namespace

class TestViciCodec : public QObject
{
    Q_OBJECT

private slots:
    void knownEncoding();
    void roundTrip_data();
    void roundTrip();
    void encodeRejects_data();
    void encodeRejects();
    void decodeRejects_data();
    void decodeRejects();
    void packetRoundTrip_data();
    void packetRoundTrip();
    void packetRejects_data();
    void packetRejects();
    void noDaemon();
    void silentDaemonTimesOut();
    void malformedAnswerBreaksConnection();
    void commandAndStreamedEvents();
};

void TestViciCodec::knownEncoding()
{
    // The protocol's own example: key1 = value1, section1 { sub-section { key2 = value2 }
    // list1 = [item1, item2] }.
    ViciSection message;
    message.add("key1", "value1");
    ViciSection& section1 = message.addSection("section1");
    section1.addSection("sub-section").add("key2", "value2");
    section1.addList("list1", {"item1", "item2"});

    // The expected bytes fix the element codes. 3 is a key and value, with a one-byte name length
    // and a two-byte value length, high byte first ({0, 6} for six bytes). 1 opens a section, 2
    // closes one, 4 opens a list, 5 is a list item with a two-byte length, and 6 closes the list.
    QByteArray expected = withText(bytes({3, 4}), "key1") + bytes({0, 6}) + "value1";
    expected += withText(bytes({1, 8}), "section1") + withText(bytes({1, 11}), "sub-section");
    expected += withText(bytes({3, 4}), "key2") + bytes({0, 6}) + "value2" + bytes({2});
    expected +=
        withText(bytes({4, 5}), "list1") + bytes({5, 0, 5}) + "item1" + bytes({5, 0, 5}) + "item2";
    // The 6 closes list1 and the 2 closes section1; the root itself gets no closing byte.
    expected += bytes({6, 2});

    QByteArray encoded;
    QString error;
    QVERIFY(vici::encodeMessage(message, encoded, error));
    QCOMPARE(encoded, expected);
    ViciSection decoded;
    // Decoding the hand-built bytes checks the reverse direction on its own, without relying on
    // the encoder's output.
    QVERIFY2(vici::decodeMessage(expected, decoded, error), qPrintable(error));
    QCOMPARE(decoded.value("key1"), QByteArray("value1"));
    QCOMPARE(decoded.section("section1")->section("sub-section")->value("key2"),
             QByteArray("value2"));
    QCOMPARE(decoded.section("section1")->list("list1"), (QList<QByteArray>{"item1", "item2"}));
}

void TestViciCodec::roundTrip_data()
{
    QTest::addColumn<ViciSection>("message");
    QTest::newRow("empty") << ViciSection();
    // The explicit length 4 keeps the embedded zero and the 0xff byte, so values must be
    // length-counted rather than zero-terminated.
    QTest::newRow("binary value") << ViciSection().add("data", QByteArray("a\0b\xff", 4));
    QTest::newRow("empty value and list") << ViciSection().add("k", "").addList("l", {});
    // 255 and 65535 are the largest counts a one-byte and a two-byte length can hold;
    // encodeRejects tries one more of each.
    QTest::newRow("longest name and value")
        << ViciSection().add(QByteArray(255, 'n'), QByteArray(65535, 'v'));
    ViciSection deep;
    ViciSection* s = &deep;
    // s always points at the newest section, so the loop builds maxDepth sections each inside the
    // one before, with a value in each, and all of them must survive a round trip.
    for (int i = 0; i < vici::maxDepth; ++i)
        s = &s->addSection("s").add("i", QByteArray::number(i));
    QTest::newRow("deepest nesting") << deep;
    ViciSection conn;
    conn.addSection("KORVANE IKEv2")
        .addSection("children")
        .addSection("c")
        .addList("remote_ts", {"0.0.0.0/0", "::/0"});
    // A value added to the root after a three-level section checks that decoding climbs back to
    // the root once the nested sections close.
    conn.add("after", "section");
    QTest::newRow("section then value") << conn;
}

void TestViciCodec::roundTrip()
{
    QFETCH(ViciSection, message);
    QByteArray encoded;
    QString error;
    QVERIFY(vici::encodeMessage(message, encoded, error));
    ViciSection decoded;
    QVERIFY2(vici::decodeMessage(encoded, decoded, error), qPrintable(error));
    QVERIFY(decoded == message);
}

void TestViciCodec::encodeRejects_data()
{
    QTest::addColumn<ViciSection>("message");
    // 256 is one past what the one-byte name length can express.
    QTest::newRow("name of 256 bytes") << ViciSection().add(QByteArray(256, 'n'), "v");
    QTest::newRow("value of 65536 bytes") << ViciSection().add("k", QByteArray(65536, 'v'));
    QTest::newRow("list item too long") << ViciSection().addList("l", {QByteArray(65536, 'v')});
    ViciSection inner;
    // The oversized name sits one level down, so the length check must reach into nested sections.
    inner.addSection("s").add(QByteArray(300, 'n'), "v");
    QTest::newRow("inside a section") << inner;
}

void TestViciCodec::encodeRejects()
{
    QFETCH(ViciSection, message);
    QByteArray encoded;
    QString error;
    QVERIFY(!vici::encodeMessage(message, encoded, error));
    // A refusal must also come with a message.
    QVERIFY(!error.isEmpty());
}

void TestViciCodec::decodeRejects_data()
{
    QTest::addColumn<QByteArray>("encoded");
    // 7 and 0 both lie outside the element codes 1 to 6 used by the encoder.
    QTest::newRow("unknown element") << bytes({7});
    QTest::newRow("zero element") << bytes({0});
    // The name length says 5, but only one byte follows.
    QTest::newRow("name length past the end") << bytes({3, 5, 'k'});
    QTest::newRow("missing name length") << bytes({1});
    // A value length takes two bytes, and only one is left here.
    QTest::newRow("value length cut") << withText(bytes({3, 1}), "k") + bytes({0});
    QTest::newRow("value past the end") << withText(bytes({3, 1}), "k") + bytes({0, 9, 'v'});
    // A closing byte with no open section must be refused rather than ending the message.
    QTest::newRow("section end at the root") << bytes({2});
    QTest::newRow("section not closed") << withText(bytes({1, 1}), "s");
    QTest::newRow("list not closed") << withText(bytes({4, 1}), "l");
    QTest::newRow("list item outside a list") << bytes({5, 0, 1, 'v'});
    QTest::newRow("list end without a list") << bytes({6});
    // Once a list is open, only items (5) and its end (6) may follow, so a key and value (3) is
    // refused.
    QTest::newRow("value inside a list")
        << withText(bytes({4, 1}), "l") + withText(bytes({3, 1}), "k") + bytes({0, 0, 6});
    QTest::newRow("section inside a list")
        << withText(bytes({4, 1}), "l") + withText(bytes({1, 1}), "s") + bytes({2, 6});
    QTest::newRow("nested lists") << withText(bytes({4, 1}), "l") + withText(bytes({4, 1}), "m") +
                                         bytes({6, 6});
    // This nests two sections more than roundTrip proves acceptable.
    QTest::newRow("too deep") << nested(vici::maxDepth + 2);
}

void TestViciCodec::decodeRejects()
{
    QFETCH(QByteArray, encoded);
    ViciSection decoded;
    QString error;
    QVERIFY(!vici::decodeMessage(encoded, decoded, error));
    QVERIFY(!error.isEmpty());
}

void TestViciCodec::packetRoundTrip_data()
{
    QTest::addColumn<ViciPacket>("packet");
    QTest::addColumn<QByteArray>("frame");
    // A frame is a four-byte big-endian length counting everything after it, then the type byte,
    // then a one-byte name length and the name for named types, then the message. For "version"
    // that is 9 = 1 type + 1 length + 7 name bytes.
    QTest::newRow("request") << ViciPacket{ViciPacketType::CmdRequest, "version", ""}
                             << bytes({0, 0, 0, 9, 0, 7}) + "version";
    QTest::newRow("request with message")
        << ViciPacket{ViciPacketType::CmdRequest, "x", bytes({3, 1, 'k', 0, 1, 'v'})}
        << bytes({0, 0, 0, 9, 0, 1, 'x', 3, 1, 'k', 0, 1, 'v'});
    // A response carries no name, so its length 6 is the type byte plus five message bytes.
    QTest::newRow("response") << ViciPacket{ViciPacketType::CmdResponse,
                                            {},
                                            bytes({3, 1, 'k', 0, 0})}
                              << bytes({0, 0, 0, 6, 1, 3, 1, 'k', 0, 0});
    QTest::newRow("unknown command")
        << ViciPacket{ViciPacketType::CmdUnknown, {}, {}} << bytes({0, 0, 0, 1, 2});
    QTest::newRow("register") << ViciPacket{ViciPacketType::EventRegister, "log", {}}
                              << bytes({0, 0, 0, 5, 3, 3, 'l', 'o', 'g'});
    QTest::newRow("unregister") << ViciPacket{ViciPacketType::EventUnregister, "log", {}}
                                << bytes({0, 0, 0, 5, 4, 3, 'l', 'o', 'g'});
    QTest::newRow("confirm") << ViciPacket{ViciPacketType::EventConfirm, {}, {}}
                             << bytes({0, 0, 0, 1, 5});
    QTest::newRow("unknown event")
        << ViciPacket{ViciPacketType::EventUnknown, {}, {}} << bytes({0, 0, 0, 1, 6});
    QTest::newRow("event") << ViciPacket{ViciPacketType::Event, "e", bytes({2})}
                           << bytes({0, 0, 0, 4, 7, 1, 'e', 2});
}

void TestViciCodec::packetRoundTrip()
{
    QFETCH(ViciPacket, packet);
    QFETCH(QByteArray, frame);
    QByteArray encoded;
    QString error;
    QVERIFY(vici::encodePacket(packet, encoded, error));
    QCOMPARE(encoded, frame);
    ViciPacket decoded;
    // decodePacket takes the segment after the length prefix, so frame.mid(4) drops the four
    // length bytes.
    QVERIFY2(vici::decodePacket(frame.mid(4), decoded, error), qPrintable(error));
    QVERIFY(decoded == packet);
}

void TestViciCodec::packetRejects_data()
{
    QTest::addColumn<QByteArray>("segment");
    QTest::newRow("empty") << QByteArray();
    // 8 lies one past the Event type 7.
    QTest::newRow("unknown type") << bytes({8});
    // Type 0, a command request, needs a name, and nothing follows it here.
    QTest::newRow("name missing") << bytes({0});
    QTest::newRow("name cut") << bytes({7, 4, 'a'});
    // Confirm (5) and unknown command (2) frames carry nothing after the type byte, so any extra
    // byte must be refused.
    QTest::newRow("confirm with bytes") << bytes({5, 1});
    QTest::newRow("unknown command with bytes") << bytes({2, 0});
}

void TestViciCodec::packetRejects()
{
    QFETCH(QByteArray, segment);
    ViciPacket packet;
    QString error;
    // Only the refusal is checked here; unlike decodeRejects, the error text is not required.
    QVERIFY(!vici::decodePacket(segment, packet, error));
}

void TestViciCodec::noDaemon()
{
    // A file name in a fresh temporary directory gives a socket path that cannot exist yet.
    QTemporaryDir dir;
    ViciClient client(dir.filePath(QStringLiteral("absent.vici")));
    // The 60-second deadline is far longer than the call should take, so finding it unexpired
    // proves the failure was reported without waiting.
    const QDeadlineTimer deadline(60000);
    const ViciReply reply = client.call("version", {}, deadline);
    QCOMPARE(reply.status, ViciReply::Status::NoDaemon);
    // Told by the missing socket, not by waiting out the deadline.
    QVERIFY(!deadline.hasExpired());
}

void TestViciCodec::silentDaemonTimesOut()
{
    FakeViciServer server(FakeViciServer::Mode::Silent);
    ViciClient client(server.path());
    const QDeadlineTimer deadline(300);
    const ViciReply reply = client.call("version", {}, deadline);
    QCOMPARE(reply.status, ViciReply::Status::TimedOut);
    // It waited for the answer until its deadline; a wait that ignored it would never end here.
    QVERIFY(deadline.hasExpired());
    // The connection is spent: a late answer must never be taken for the next command's.
    QCOMPARE(client.call("version", {}, QDeadlineTimer(300)).status, ViciReply::Status::Broken);
}

void TestViciCodec::malformedAnswerBreaksConnection()
{
    // Garbage mode answers with bytes the client cannot decode, and the client must report that as
    // Broken rather than as a reply.
    FakeViciServer server(FakeViciServer::Mode::Garbage);
    ViciClient client(server.path());
    const ViciReply reply = client.call("version", {}, QDeadlineTimer(2000));
    QCOMPARE(reply.status, ViciReply::Status::Broken);
}

void TestViciCodec::commandAndStreamedEvents()
{
    FakeViciServer server(FakeViciServer::Mode::Respond);
    ViciClient client(server.path());
    QList<QByteArray> events;
    // streamedCall registers for "control-log", sends initiate with child = c, and passes each
    // event section to the callback, which collects the event's "msg" value.
    const ViciReply reply = client.streamedCall(
        "initiate", ViciSection().add("child", "c"), "control-log",
        [&events](const ViciSection& e) { events.append(e.value("msg")); }, QDeadlineTimer(2000));
    QVERIFY2(reply.succeeded(), qPrintable(reply.error));
    QCOMPARE(events, QList<QByteArray>{"initiating"});
    QCOMPARE(server.lastRequest("initiate").value("child"), QByteArray("c"));
    // The same connection serves the next command.
    QVERIFY(client.call("version", {}, QDeadlineTimer(2000)).succeeded());
    // A count of one shows that both calls went over a single socket.
    QCOMPARE(server.connections(), 1);
}

// QTEST_GUILESS_MAIN supplies main with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestViciCodec)
#include "test_vici_codec.moc"
