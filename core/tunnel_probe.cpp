/*
 * DnsTunnelProbe binds one UDP socket lazily and, on each send, writes a root-zone NS question
 * with a fresh random identifier to every target on the configured port, remembering the
 * identifiers. Replies arrive through readyRead into readAnswers, which emits answered once per
 * batch if at least one reply comes from a target's address and port and carries a remembered
 * identifier. The target list and the remembered identifiers are shared state: setTargets resets
 * both, so callers set targets before sending.
 */
#include "tunnel_probe.h"

#include <QRandomGenerator>
#include <QtEndian>

#include <algorithm>

namespace korvane {

namespace {

// Fixed DNS header length; a shorter datagram cannot be an answer.
const int HEADER_SIZE = 12;
// The root name, type NS (2), class IN (1).
const char ROOT_NS_QUESTION[] = {0, 0, 2, 0, 1};
const quint16 ANSWER_FLAG = 0x8000;

bool sameHost(const QHostAddress& a, const QHostAddress& b)
{
    // A dual-stack socket reports IPv4 senders as mapped IPv6 addresses.
    return a.isEqual(b, QHostAddress::TolerantConversion);
}

} // namespace

DnsTunnelProbe::DnsTunnelProbe(quint16 port) : port(port)
{
    connect(&socket, &QUdpSocket::readyRead, this, &DnsTunnelProbe::readAnswers);
}

void DnsTunnelProbe::setTargets(const QList<QHostAddress>& targets)
{
    targets_ = targets;
    // Identifiers sent to the previous targets stop counting, so a late reply from an old server
    // cannot signal the new tunnel.
    outstanding.clear();
}

QByteArray DnsTunnelProbe::question(quint16 id)
{
    // For id 0x1234 the datagram is 12 header bytes (0x12 0x34, zero flags, 0x00 0x01 question
    // count) plus the 5 question bytes: 17 bytes.
    QByteArray datagram(HEADER_SIZE, '\0');
    qToBigEndian<quint16>(id, datagram.data());
    qToBigEndian<quint16>(1, datagram.data() + 4); // one question
    datagram.append(ROOT_NS_QUESTION, sizeof ROOT_NS_QUESTION);
    return datagram;
}

int DnsTunnelProbe::answeredId(const QByteArray& datagram)
{
    if (datagram.size() < HEADER_SIZE)
        return -1;
    const auto* bytes = reinterpret_cast<const uchar*>(datagram.constData());
    // Bytes 2–3 hold the flags. A reply with 0x8180 passes this check; a question of our own
    // (flags 0) returns -1.
    if (!(qFromBigEndian<quint16>(bytes + 2) & ANSWER_FLAG))
        return -1;
    return qFromBigEndian<quint16>(bytes);
}

void DnsTunnelProbe::send()
{
    if (targets_.isEmpty())
        return;
    // Bound once and reused, so replies to every send reach the same port. When binding fails,
    // nothing is sent or remembered.
    if (socket.state() != QAbstractSocket::BoundState &&
        !socket.bind(QHostAddress(QHostAddress::Any), 0))
        return;
    for (const QHostAddress& target : targets_) {
        const auto id = quint16(QRandomGenerator::global()->bounded(0x10000));
        socket.writeDatagram(question(id), target, port);
        outstanding << id;
    }
    // Keeps only the newest identifiers. With 3 targets, the 11th send makes 33, and the oldest is
    // dropped.
    while (outstanding.size() > OUTSTANDING_LIMIT)
        outstanding.removeFirst();
}

void DnsTunnelProbe::readAnswers()
{
    bool heard = false;
    while (socket.hasPendingDatagrams()) {
        QHostAddress sender;
        quint16 senderPort = 0;
        // The size is clamped at zero in case no size is reported.
        QByteArray datagram(int(qMax<qint64>(socket.pendingDatagramSize(), 0)), '\0');
        if (socket.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort) < 0)
            continue;
        const bool fromTarget =
            senderPort == port &&
            std::any_of(targets_.begin(), targets_.end(),
                        [&](const QHostAddress& target) { return sameHost(target, sender); });
        const int id = answeredId(datagram);
        // removeOne consumes the identifier, so a duplicated reply does not count twice.
        if (fromTarget && id >= 0 && outstanding.removeOne(quint16(id)))
            heard = true;
    }
    if (heard)
        emit answered();
}

} // namespace korvane
