#pragma once

#include <QString>

namespace korvane::os::tun_device {

/// A layer-3 tun device this process made: persistent (it outlives the descriptor that made
/// it, so OpenVPN attaches to it by name) and owned by nobody, so that only a process allowed
/// to administer the network may attach to it or remove it.
struct Made
{
    QString name;
    quint32 index = 0;
    bool isNull() const { return index == 0; }
};

/// Makes a new device named `prefix` and the next free number; the kernel picks the number, so
/// the device is always a new one, never one that exists already. Null with `error` set when
/// it could not be made.
Made make(const QString& prefix, QString& error);
/// Removes the device `name` once nothing holds it any more. Only a name that begins with
/// `prefix` is touched: another program's device is never removed. True when no such device is
/// left.
bool remove(const QString& name, const QString& prefix, QString& error);

} // namespace korvane::os::tun_device
