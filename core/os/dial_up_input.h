#pragma once

#include <QString>

/// Checks of the values a dial-up entry is made from. They travel to the daemon as separate
/// fields, never as configuration text; these checks also keep out values the daemon would
/// read as something other than a plain name (wildcards, typed or hex identities). The server's
/// host is checked by the one host-name check of the core (host_name.h).
namespace korvane::os::dial_up_input {

/// Longest user name, password and entry name (the Windows phone book's limit).
constexpr int maxLength = 256;

/// A user name without control characters, wildcards or identity-type markers.
bool isValidUser(const QString& user);
/// A password without control characters.
bool isValidPassword(const QString& password);
/// A printable entry name.
bool isValidEntryName(const QString& name);

} // namespace korvane::os::dial_up_input
