#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUdpSocket>

namespace korvane {

/// Asks something that only the live tunnel can reach, without waiting: every answer is a sign
/// that the tunnel still carries both ways, whatever became of the check through it.
class TunnelProbe : public QObject
{
    Q_OBJECT
public:
    /// Whom to ask from now on; none: the probe asks nothing.
    virtual void setTargets(const QList<QHostAddress>& targets) = 0;
    virtual bool hasTargets() const = 0;
    /// Sends one small question to each target; answers come as `answered`.
    virtual void send() = 0;

signals:
    void answered();
};

/// Asks the tunnel's own DNS servers (those its server handed out, reachable through it only) a
/// question about the root zone over UDP. Any well-formed answer to one of our questions from
/// one of the targets counts, an error code included: the server had to get it back to us.
class DnsTunnelProbe : public TunnelProbe
{
    Q_OBJECT
public:
    static constexpr quint16 DNS_PORT = 53;
    /// Questions remembered for their answers; older ones are forgotten.
    static constexpr int OUTSTANDING_LIMIT = 32;

    explicit DnsTunnelProbe(quint16 port = DNS_PORT);

    void setTargets(const QList<QHostAddress>& targets) override;
    bool hasTargets() const override { return !targets_.isEmpty(); }
    void send() override;

    /// The question with identifier `id`: root zone, type NS, class IN, no recursion asked.
    static QByteArray question(quint16 id);
    /// The identifier of `datagram` when it is an answer (QR set) to a question of ours, else -1.
    static int answeredId(const QByteArray& datagram);

private slots:
    void readAnswers();

private:
    QUdpSocket socket;
    quint16 port;
    QList<QHostAddress> targets_;
    QList<quint16> outstanding;
};

} // namespace korvane
