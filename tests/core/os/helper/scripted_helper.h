#pragma once

#include "os/helper/helper_protocol.h"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QStringList>
#include <QVariantList>

/// The helper as each row scripts it, behind adaptors generated from the helper's XML: every
/// method answers `error` when that is set, else its scripted result; the arguments of the last
/// call are kept.
class ScriptedHelper : public QObject, protected QDBusContext
{
    Q_OBJECT
public:
    ScriptedHelper();

    QString error;
    bool changed = false;
    /// The state in force before a firewall pass, as the helper answers it (-1: none).
    int inForce = -1;
    QString dialDevice;
    QStringList dialServers;
    bool connected = false;
    QString lastMethod;
    QVariantList lastArguments;

    void reset();

    void Authorize() { answer({}); }
    void StartOpenVpn(const QString& configText) { answer({configText}); }
    void StopOpenVpn() { answer({}); }
    void AddTunnelRoute(const korvane::os::RouteRow& row) { answer({QVariant::fromValue(row)}); }
    void DeleteTunnelRoute(const korvane::os::RouteRow& row) { answer({QVariant::fromValue(row)}); }
    bool ApplyFirewall(const korvane::os::FirewallPolicy& policy, int& previous)
    {
        previous = inForce;
        return answer({QVariant::fromValue(policy)}), changed;
    }
    bool ResetFirewall(int& previous)
    {
        previous = inForce;
        return answer({}), changed;
    }
    void UseTunnelResolvers(const QString& device, const QStringList& servers)
    {
        answer({device, servers});
    }
    bool RestoreResolvers() { return answer({}), changed; }
    void IkeWriteEntry(const QString& entryName, int kind, const QString& host, const QString& user)
    {
        answer({entryName, kind, host, user});
    }
    QString IkeDial(const QString& entryName, const QString& user, const QString& password,
                    QStringList& dnsServers)
    {
        answer({entryName, user, password});
        dnsServers = dialServers;
        return dialDevice;
    }
    bool IkeIsConnected(const QString& entryName) { return answer({entryName}), connected; }
    void IkeHangUp(const QString& entryName) { answer({entryName}); }
    void IkeDeleteEntry(const QString& entryName) { answer({entryName}); }
    QString InstallUpdate(const QDBusUnixFileDescriptor&, const QByteArray& signature)
    {
        return answer({signature}), QString();
    }
    QString UpdateOutcome(QString&, QString&) { return answer({}), QString(); }

private:
    void answer(const QVariantList& arguments);
};
