#pragma once

#include "os/autostart.h"

namespace korvane {
namespace os {

/// XDG autostart entries: `$XDG_CONFIG_HOME/autostart/<name>.desktop` whose Exec line holds the
/// quoted, escaped program path. Never writes through a link planted at the entry's path.
class LinuxAutostart : public Autostart
{
public:
    bool exists(const QString& name) override;
    bool write(const QString& name, const QString& programPath) override;
    bool remove(const QString& name) override;

    /// The Exec value that starts `programPath` with no arguments; empty when the path cannot be
    /// written there (control characters).
    static QString execValue(const QString& programPath);
    /// The folder of the user's autostart entries.
    static QString directory();
};

} // namespace os
} // namespace korvane
