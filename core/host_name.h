#pragma once

#include <QString>

namespace korvane {

/// Whether the whole text is a server address: an IP literal (no interface scope), or a host name
/// of letters, digits, dots and hyphens that starts and ends with a letter or digit and has no
/// empty label. Nothing else passes, not even a trailing line break, so the value can go into a
/// configuration line or a daemon's field as it stands.
bool isValidHostName(const QString& host);

} // namespace korvane
