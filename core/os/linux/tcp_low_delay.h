#pragma once

namespace korvane {
namespace os {

/// Every TCP connection this process opens has Nagle's algorithm off (TCP_NODELAY), as curl's
/// and most HTTP clients' have. Qt's HTTP client leaves it on and writes a POST's header and body
/// apart: the body then waits for the server's delayed ACK, 40 ms on a Linux server and up to
/// 200 ms on others, on every sign-in. Qt gives no way to reach its sockets, so the setting is made
/// where they connect. True: in force in this process (the program, or a test or benchmark that
/// links the service client).
bool tcpLowDelayConnects();

} // namespace os
} // namespace korvane
