/*
 * Drives the helper's update install over D-Bus. install() hands over the package as a file
 * descriptor with its signature and waits for the helper's answer, and state() asks later how the
 * install went. Both turn the helper's reply or error into the caller's outcome types.
 */
#include "os/helper/helper_update_installer.h"

#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>

namespace korvane::os {

InstallRequest HelperUpdateInstaller::install(int packageFd, const QByteArray& signature)
{
    UpdateProxy update(helper::serviceName, helper::objectPath, m_client.bus());
    // The wait, which spans the password prompt, is bounded by installUpdateMs.
    update.setTimeout(helper::CallTimeouts().installUpdateMs);
    const QDBusPendingCall pending =
        update.InstallUpdate(QDBusUnixFileDescriptor(packageFd), signature);
    // The desktop's polkit agent asks for an administrator's password meanwhile; the windows
    // keep painting while the answer is awaited.
    QDBusPendingCallWatcher answered(pending);
    QEventLoop loop;
    QObject::connect(&answered, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
    // A call that is already answered needs no loop.
    if (!answered.isFinished())
        loop.exec();
    const HelperReply reply{pending.reply()};
    if (reply.ok())
        return {InstallRequest::Outcome::Started, reply.value<QString>(), QString()};
    const QString name = reply.errorName();
    InstallRequest::Outcome outcome = InstallRequest::Outcome::Failed;
    // The helper's own refusal and the bus's access denial both count as not authorized. An
    // invalid argument means the helper refused the package, and any other error is a plain
    // failure.
    if (name == helper::error::NotAuthorized ||
        name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied"))
        outcome = InstallRequest::Outcome::NotAuthorized;
    else if (name == helper::error::InvalidArgument)
        outcome = InstallRequest::Outcome::Refused;
    return {outcome, QString(), reply.errorText()};
}

InstallState HelperUpdateInstaller::state()
{
    const HelperReply reply =
        m_client.call<UpdateProxy, QDBusPendingReply<QString, QString, QString>>(
            &UpdateProxy::UpdateOutcome);
    if (!reply.ok())
        return {InstallState::Phase::Unknown, QString(), reply.errorText()};
    // value() yields an empty string for a missing argument, and a phase string not matched below
    // stays Unknown.
    const QList<QVariant> answer = reply.message.arguments();
    const QString phase = answer.value(0).toString();
    InstallState state{InstallState::Phase::Unknown, answer.value(1).toString(),
                       answer.value(2).toString()};
    if (phase == QLatin1String("none"))
        state.phase = InstallState::Phase::None;
    else if (phase == QLatin1String("installing"))
        state.phase = InstallState::Phase::Installing;
    else if (phase == QLatin1String("installed"))
        state.phase = InstallState::Phase::Installed;
    else if (phase == QLatin1String("failed"))
        state.phase = InstallState::Phase::Failed;
    return state;
}

} // namespace korvane::os
