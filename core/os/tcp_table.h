#pragma once

#include <QHostAddress>
#include <QVector>

namespace korvane {
namespace os {

/// One TCP socket; `state` uses the Windows numbering (1 CLOSED, 2 LISTEN ... 12 DELETE-TCB).
struct TcpRow
{
    int state = 0;
    QHostAddress localAddress;
    quint16 localPort = 0;
    QHostAddress remoteAddress;
    quint16 remotePort = 0;
};

/// The machine's TCP sockets, both families.
class TcpTable
{
public:
    virtual ~TcpTable() = default;

    static constexpr int StateListen = 2;

    /// Fills `rows` with every TCP socket; returns 0 or a non-zero error code.
    virtual int read(QVector<TcpRow>& rows) = 0;
};

} // namespace os
} // namespace korvane
