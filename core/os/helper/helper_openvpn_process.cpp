/*
 * Runs OpenVPN through the helper while keeping its state on this side: start sends the
 * configuration and marks the client running, the tunnel proxy's signals fill the output buffer
 * and report the exit, and the watch reports the helper leaving the bus. Each handler ignores
 * events once the client is not running, so late signals cannot touch a later run, and markEnded
 * emits ended at most once per run.
 */
#include "helper_openvpn_process.h"

#include "log_categories.h"

#include <QDebug>

namespace korvane::os {

// Members are built in declaration order, so m_client exists before the watch and the proxy take
// it and its bus.
HelperOpenVpnProcess::HelperOpenVpnProcess(HelperClient client)
    : m_client(std::move(client)), m_watch(m_client),
      m_tunnel(helper::serviceName, helper::objectPath, m_client.bus())
{
    connect(&m_tunnel, &TunnelProxy::OpenVpnOutput, this, &HelperOpenVpnProcess::onOutput);
    connect(&m_tunnel, &TunnelProxy::OpenVpnExited, this, &HelperOpenVpnProcess::onExited);
    connect(&m_watch, &HelperWatch::helperLeft, this, &HelperOpenVpnProcess::onHelperGone);
}

OpenVpnProcess::StartResult HelperOpenVpnProcess::start(const QString& configText)
{
    // What a previous run left is dropped before the new start.
    m_output.clear();
    m_failedExit = false;
    const HelperReply reply = m_client.call(&TunnelProxy::StartOpenVpn, configText);
    if (reply.ok()) {
        m_running = true;
        return {StartResult::Started, QString()};
    }
    m_running = false;
    if (reply.refused())
        return {StartResult::Refused, reply.errorText()};
    if (reply.errorName() == helper::error::Failed)
        return {StartResult::NotStarted, reply.errorText()};
    return {StartResult::Unavailable, reply.errorText()};
}

bool HelperOpenVpnProcess::isRunning()
{
    return m_running;
}

QString HelperOpenVpnProcess::takeOutput()
{
    QString taken;
    // Swapping leaves the buffer empty, so each piece of output is taken once.
    taken.swap(m_output);
    return taken;
}

bool HelperOpenVpnProcess::exitedWithFailure()
{
    return !m_running && m_failedExit;
}

void HelperOpenVpnProcess::stop(int)
{
    if (!m_running)
        return;
    const HelperReply reply =
        m_client.callWithin(helper::CallTimeouts().stopOpenVpnMs, &TunnelProxy::StopOpenVpn);
    if (!reply.ok())
        qCWarning(lcPlatform) << "The helper did not confirm that OpenVPN stopped:"
                              << reply.errorText();
    // The client is taken as ended even when the helper did not confirm the stop.
    markEnded();
}

bool HelperOpenVpnProcess::stopLeftover(int)
{
    return false;
}

void HelperOpenVpnProcess::onOutput(const QString& text)
{
    if (!m_running)
        return; // a late line of a client already taken as ended
    m_output += text;
    emit outputReady();
}

void HelperOpenVpnProcess::onExited(int exitCode, bool crashed)
{
    if (!m_running)
        return;
    // A crash or a zero exit is no failure; only a non-zero normal exit counts.
    m_failedExit = !crashed && exitCode != 0;
    markEnded();
}

void HelperOpenVpnProcess::onHelperGone()
{
    if (!m_running)
        return;
    qCWarning(lcPlatform) << "The helper left the bus; its OpenVPN client ended with it";
    // No attempt is started again: the departure ends the connect.
    m_failedExit = true;
    // After the other watchers of the helper: the connection it carried is over before its
    // client's end is seen.
    QMetaObject::invokeMethod(this, &HelperOpenVpnProcess::markEnded, Qt::QueuedConnection);
}

void HelperOpenVpnProcess::markEnded()
{
    if (!m_running)
        return;
    m_running = false;
    emit ended();
}

} // namespace korvane::os
