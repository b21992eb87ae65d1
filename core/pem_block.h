#pragma once

#include <QString>

namespace korvane {

/// Whether the whole text is exactly one PEM block (one trailing line end allowed), so a
/// certificate or key inserted into a configuration cannot carry further lines of its own.
bool isOnePemBlock(const QString& text);

} // namespace korvane
