/*
 * Defines the seven categories declared in the header; the QtInfoMsg threshold turns their debug
 * output off by default while information, warnings and critical messages stay enabled.
 */
#include "log_categories.h"

namespace korvane {
Q_LOGGING_CATEGORY(lcApi, "korvane.api", QtInfoMsg)
Q_LOGGING_CATEGORY(lcConnection, "korvane.connection", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPlatform, "korvane.platform", QtInfoMsg)
Q_LOGGING_CATEGORY(lcLanguage, "korvane.language", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGui, "korvane.gui", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSettings, "korvane.settings", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUpdate, "korvane.update", QtInfoMsg)
} // namespace korvane
