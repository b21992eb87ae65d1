#pragma once

#include <QString>

namespace korvane {
namespace os {

/// The per-user entry that starts a program with the user's session.
class Autostart
{
public:
    virtual ~Autostart() = default;

    /// Whether our entry named `name` exists.
    virtual bool exists(const QString& name) = 0;
    /// Writes (or replaces) the entry `name` starting `programPath`; false when nothing was
    /// written.
    virtual bool write(const QString& name, const QString& programPath) = 0;
    /// Removes the entry `name`; true when none remains.
    virtual bool remove(const QString& name) = 0;
};

} // namespace os
} // namespace korvane
