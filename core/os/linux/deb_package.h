#pragma once

#include <QString>

namespace korvane {
namespace os {

/// The control fields of a Debian package file that decide whether it may be installed.
struct DebFields
{
    QString package;
    QString version;
    QString architecture;
    /// Why the fields could not be read; empty when they were.
    QString error;
};

/// Reads the fields of the package file at `path` with `dpkg-deb --field` (by absolute path, an
/// argument list, bounded in time). Run it only on a file whose signature was checked: dpkg-deb
/// then parses the publisher's bytes, not a stranger's.
DebFields readDebFields(const QString& path);

/// Whether `candidate` is a later Debian version than `installed` (`dpkg --compare-versions`).
/// False when either is not a valid version.
bool isLaterDebVersion(const QString& candidate, const QString& installed);

/// The machine's Debian architecture (`dpkg --print-architecture`); empty when unknown.
QString debArchitecture();

/// The installed version of `package` (`dpkg-query`); empty when it is not installed.
QString installedDebVersion(const QString& package);

} // namespace os
} // namespace korvane
