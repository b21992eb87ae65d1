#pragma once

#include <QString>
#include <QSystemTrayIcon>

/// Shows short notices as tray balloons.
class IBubleMessageProvider
{
public:
    virtual ~IBubleMessageProvider() = default;
    /// Shows the text under the program's title for about the given time.
    virtual void showBubbleMessage(const QString& text, QSystemTrayIcon::MessageIcon icon,
                                   int milliseconds) = 0;
};
