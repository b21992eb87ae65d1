#pragma once

#include "shared_types.h"

namespace korvane {

/// The persistent user settings; every setter writes the whole store back.
class ISettings
{
public:
    virtual ~ISettings() = default;

    virtual QString serverName() = 0;
    virtual void setServerName(const QString& name) = 0;
    virtual bool isAutoConnection() = 0;
    virtual void setAutoConnection(bool on) = 0;
    virtual bool isAutoLocation() = 0;
    virtual void setAutoLocation(bool on) = 0;
    virtual bool isKillSwitch() = 0;
    virtual void setKillSwitch(bool on) = 0;
    /// Lockdown: the network stays blocked while no tunnel is connected.
    virtual bool isBlockWhenDisconnected() = 0;
    virtual void setBlockWhenDisconnected(bool on) = 0;
    /// The local network's private and link-local ranges stay reachable in every state.
    virtual bool isAllowLocalNetwork() = 0;
    virtual void setAllowLocalNetwork(bool on) = 0;
    virtual bool isFirstRun() = 0;
    virtual void setIsFirstRun(bool on) = 0;
    virtual QFlags<ProtocolType> protocolTypes() = 0;
    virtual void setProtocolTypes(QFlags<ProtocolType> types) = 0;
    virtual void setToken(const QString& token) = 0;
    virtual QString token() = 0;
    virtual QString getEmail() = 0;
    virtual void setEmail(const QString& email) = 0;
    virtual QString getSelectedLanguage() = 0;
    virtual void setSelectedLanguage(const QString& language) = 0;
};

} // namespace korvane
