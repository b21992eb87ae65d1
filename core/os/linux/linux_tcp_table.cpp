/*
 * Reads the kernel's text TCP tables into TcpRow values. read clears the rows, then readFile
 * appends the parsed lines of each configured file in order. parseEndpoint and parseAddress decode
 * the hex "address:port" fields, and windowsState renumbers the state. Only a first file that
 * cannot be opened is an error (ENOENT); lines that do not parse are dropped silently.
 */
#include "os/linux/linux_tcp_table.h"

#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>

namespace korvane {
namespace os {

namespace {

/// Kernel TCP states (1 ESTABLISHED ... 12 NEW_SYN_RECV) in the Windows numbering.
int windowsState(int kernelState)
{
    static const int states[] = {0, 5, 3, 4, 6, 7, 11, 1, 8, 10, 2, 9, 4};
    // Index 0 is padding. A state outside 1..12, or a state field that fails to parse, yields 0.
    return kernelState >= 1 && kernelState <= 12 ? states[kernelState] : 0;
}

/// An address as the kernel prints it: 32-bit words in host byte order, as hex.
bool parseAddress(const QByteArray& hex, QHostAddress& address)
{
    // 8 hex digits are an IPv4 address and 32 are IPv6; any other length is rejected.
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    quint8 bytes[16];
    for (int word = 0; word < hex.size() / 8; ++word) {
        bool ok = false;
        const quint32 value = hex.mid(word * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
        // Copying each parsed word in host byte order undoes the kernel's printing. For example,
        // on a little-endian host "0100007F" is the value 0x0100007F, whose bytes 7F 00 00 01 are
        // 127.0.0.1.
        std::memcpy(bytes + word * 4, &value, 4);
    }
    if (hex.size() == 8) {
        quint32 networkOrder = 0;
        std::memcpy(&networkOrder, bytes, 4);
        address = QHostAddress(qFromBigEndian(networkOrder));
    } else {
        address = QHostAddress(bytes);
    }
    return true;
}

bool parseEndpoint(const QByteArray& text, QHostAddress& address, quint16& port)
{
    // The port is hex after the colon. A missing or leading colon makes `colon > 0` fail, so the
    // line is rejected.
    const int colon = text.indexOf(':');
    bool ok = false;
    port = static_cast<quint16>(text.mid(colon + 1).toUInt(&ok, 16));
    return colon > 0 && ok && parseAddress(text.left(colon), address);
}

/// Reads one table file, skipping its heading; false when the file cannot be opened.
bool readFile(const QString& path, QVector<TcpRow>& rows)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // The first line is the column heading.
    file.readLine();
    while (!file.atEnd()) {
        // Field 0 is the slot number; fields 1 and 2 are the local and remote endpoints, and field
        // 3 is the state.
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() < 4)
            continue;
        TcpRow row;
        bool ok = false;
        row.state = windowsState(fields[3].toInt(&ok, 16));
        if (ok && parseEndpoint(fields[1], row.localAddress, row.localPort) &&
            parseEndpoint(fields[2], row.remoteAddress, row.remotePort))
            rows.append(row);
    }
    return true;
}

} // namespace

LinuxTcpTable::LinuxTcpTable(const QStringList& files) : m_files(files) {}

int LinuxTcpTable::read(QVector<TcpRow>& rows)
{
    rows.clear();
    for (int i = 0; i < m_files.size(); ++i) {
        // Missing later files are ignored, and rows read from earlier files are kept.
        if (!readFile(m_files[i], rows) && i == 0)
            return ENOENT;
    }
    return 0;
}

} // namespace os
} // namespace korvane
