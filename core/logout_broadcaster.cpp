/*
 * The mutex serialises emissions, so concurrent callers never overlap.
 */
#include "logout_broadcaster.h"

void LogoutBroadcaster::emitLogout(const QString& text)
{
    QMutexLocker lock(&mutex_);
    emit needLogout(QString(text));
}
