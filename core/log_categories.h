#pragma once

#include <QLoggingCategory>

// The program's own logging categories. Their debug lines are off unless QT_LOGGING_RULES
// switches them on (for example "korvane.*.debug=true"); information and above always pass.
namespace korvane {
Q_DECLARE_LOGGING_CATEGORY(lcApi)        // "korvane.api": the service client and its replies
Q_DECLARE_LOGGING_CATEGORY(lcConnection) // "korvane.connection": tunnels, keeper, kill switch
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)   // "korvane.platform": the operating-system layer
Q_DECLARE_LOGGING_CATEGORY(lcLanguage)   // "korvane.language": translations
Q_DECLARE_LOGGING_CATEGORY(lcGui)        // "korvane.gui": windows, pages and controllers
Q_DECLARE_LOGGING_CATEGORY(lcSettings)   // "korvane.settings": the stored settings and markers
Q_DECLARE_LOGGING_CATEGORY(lcUpdate) // "korvane.update": the update's download, hand-over and relay
} // namespace korvane
