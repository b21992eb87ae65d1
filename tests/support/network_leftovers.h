#pragma once

#include <QStringList>

namespace korvane::test {

/// What a connection left behind in the namespace this process runs in: OpenVPN processes, tun
/// devices, routes through a tunnel and the kill switch's nftables table, one line each; empty
/// when nothing is left.
QStringList networkLeftovers();

} // namespace korvane::test
