#pragma once

#include "i_settings.h"

#include <memory>

namespace korvane {

namespace os {
class IDataProtection;
}

/// The user settings over Qt's native store of the current user ("KORVANE"/"KORVANE"): read once
/// when created, written back whole on every change, the token kept protected. A store that cannot
/// be parsed is kept aside as a dated copy before defaults are written; one that cannot be read at
/// all is never written over.
class Settings : public ISettings
{
public:
    Settings();
    ~Settings() override;

    QString serverName() override;
    void setServerName(const QString& name) override;
    bool isAutoConnection() override;
    void setAutoConnection(bool on) override;
    bool isAutoLocation() override;
    void setAutoLocation(bool on) override;
    bool isKillSwitch() override;
    void setKillSwitch(bool on) override;
    bool isBlockWhenDisconnected() override;
    void setBlockWhenDisconnected(bool on) override;
    bool isAllowLocalNetwork() override;
    void setAllowLocalNetwork(bool on) override;
    bool isFirstRun() override;
    void setIsFirstRun(bool on) override;
    QFlags<ProtocolType> protocolTypes() override;
    void setProtocolTypes(QFlags<ProtocolType> types) override;
    void setToken(const QString& token) override;
    QString token() override;
    QString getEmail() override;
    void setEmail(const QString& email) override;
    QString getSelectedLanguage() override;
    void setSelectedLanguage(const QString& language) override;

private:
    void load();
    bool setDamagedStoreAside(const QString& fileName);
    void save();
    QString openToken(const QString& stored);
    QString protectedToken();

    QString m_serverName;
    bool m_autoConnection = false;
    bool m_autoLocation = false;
    bool m_killSwitch = false;
    bool m_blockWhenDisconnected = false;
    bool m_allowLocalNetwork = false;
    bool m_firstRun = true;
    QFlags<ProtocolType> m_protocolTypes = ALL_PROTOCOLS;
    QString m_token;
    QString m_email;
    QString m_selectedLanguage;

    /// The stored token as it was found, while its key is unusable: written back unchanged, never
    /// sent, until a new sign-in replaces it.
    QString m_keptToken;
    /// The token the store holds sealed, as read or last written; empty when unknown.
    QString m_sealedToken;

    std::unique_ptr<os::IDataProtection> m_protection;
    /// False when the store could not be read: it is then never written over.
    bool m_storeRead = true;
};

} // namespace korvane
