/*
 * Defines the helper's logging category, which shows info messages and above by default.
 */
#include "helper_log.h"

namespace korvane::helper {
Q_LOGGING_CATEGORY(lcHelper, "korvane.helper", QtInfoMsg)
} // namespace korvane::helper
