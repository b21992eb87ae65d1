#pragma once

#include <QLoggingCategory>

namespace korvane::helper {
/// "korvane.helper": the privileged helper, its callers and what it refuses them.
Q_DECLARE_LOGGING_CATEGORY(lcHelper)
} // namespace korvane::helper
