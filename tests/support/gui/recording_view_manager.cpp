/*
 * Turns navigation calls into text in calls and balloons into entries in balloons; only
 * setPreloadFinished also reaches the window, when one was given.
 */
#include "recording_view_manager.h"

#include "main_window.h"

namespace korvane::test {

bool RecordingViewManager::checkUpdateDlg()
{
    calls << QStringLiteral("checkUpdateDlg");
    return updateAccepted;
}

void RecordingViewManager::goToStatus(bool afterLogin)
{
    // Recorded as "goToStatus(true)" or "goToStatus(false)" for plain string comparison.
    calls << QStringLiteral("goToStatus(%1)").arg(afterLogin ? "true" : "false");
}

void RecordingViewManager::setPreloadFinished()
{
    calls << QStringLiteral("setPreloadFinished");
    if (window_)
        window_->onPreloadFinished();
}

void RecordingViewManager::showBubbleMessage(const QString& text, QSystemTrayIcon::MessageIcon icon,
                                             int milliseconds)
{
    balloons.append({text, icon, milliseconds});
}

} // namespace korvane::test
