#include "settings.h"

#include "os/i_data_protection.h"
#include "os/linux/invoking_user.h"

#include <QDebug>
#include <QSettings>

namespace korvane {

namespace {

const QString ORGANIZATION_NAME = QStringLiteral("KORVANE");
const QString PROGRAMM_NAME = QStringLiteral("KORVANE");

const QString SERVER_NAME_SETTING = QStringLiteral("server_name");
const QString AUTO_CONNECTION_SETTING = QStringLiteral("is_auto_connection");
const QString AUTO_LOCATION_SETTING = QStringLiteral("is_auto_location");
const QString KILL_SWITCH_SETTING = QStringLiteral("is_kill_switch");
const QString PROTOCOL_TYPE_SETTING = QStringLiteral("protocol_type");
const QString TOKEN_SETTING = QStringLiteral("token");
const QString EMAIL_SETTING = QStringLiteral("email");
const QString IS_FIRST_RUN = QStringLiteral("is_first_run");
const QString SELECTED_LANGUAGE = QStringLiteral("selected_language");

} // namespace

Settings::Settings() : m_protection(os::makeDataProtection())
{
    load();
}

Settings::~Settings() = default;

QString Settings::serverName()
{
    return m_serverName;
}

void Settings::setServerName(const QString& name)
{
    m_serverName = name;
    save();
}

bool Settings::isAutoConnection()
{
    return m_autoConnection;
}

void Settings::setAutoConnection(bool on)
{
    m_autoConnection = on;
    save();
}

bool Settings::isAutoLocation()
{
    return m_autoLocation;
}

void Settings::setAutoLocation(bool on)
{
    m_autoLocation = on;
    save();
}

bool Settings::isKillSwitch()
{
    return m_killSwitch;
}

void Settings::setKillSwitch(bool on)
{
    m_killSwitch = on;
    save();
}

bool Settings::isFirstRun()
{
    return m_firstRun;
}

void Settings::setIsFirstRun(bool on)
{
    m_firstRun = on;
    save();
}

QFlags<ProtocolType> Settings::protocolTypes()
{
    return m_protocolTypes;
}

void Settings::setProtocolTypes(QFlags<ProtocolType> types)
{
    m_protocolTypes = types;
    save();
}

void Settings::setToken(const QString& token)
{
    m_token = token;
    save();
}

QString Settings::token()
{
    return m_token;
}

QString Settings::getEmail()
{
    return m_email;
}

void Settings::setEmail(const QString& email)
{
    m_email = email;
    save();
}

QString Settings::getSelectedLanguage()
{
    return m_selectedLanguage;
}

void Settings::setSelectedLanguage(const QString& language)
{
    m_selectedLanguage = language;
    save();
}

void Settings::load()
{
    // An elevated copy keeps the settings of the user it works for, and as that user.
    const os::ActingAsInvokingUser actingAsUser;
    QSettings store(ORGANIZATION_NAME, PROGRAMM_NAME);
    if (store.status() != QSettings::NoError) {
        // Writing our defaults over a store we could not read would lose the user's settings.
        m_storeRead = false;
        qWarning() << "settings store could not be read, status" << store.status()
                   << "- it is left as it is:" << store.fileName();
    }
    m_serverName = store.value(SERVER_NAME_SETTING, QString()).toString();
    m_autoConnection = store.value(AUTO_CONNECTION_SETTING, false).toBool();
    m_autoLocation = store.value(AUTO_LOCATION_SETTING, false).toBool();
    m_killSwitch = store.value(KILL_SWITCH_SETTING, false).toBool();
    m_protocolTypes = QFlags<ProtocolType>(store.value(PROTOCOL_TYPE_SETTING, 31).toInt());
    m_token = openToken(store.value(TOKEN_SETTING, QString()).toString());
    m_email = store.value(EMAIL_SETTING, QString()).toString();
    m_firstRun = store.value(IS_FIRST_RUN, true).toBool();
    m_selectedLanguage = store.value(SELECTED_LANGUAGE, QString()).toString();
}

void Settings::save()
{
    if (!m_storeRead) {
        qWarning() << "settings store was not readable at start; the change is not written";
        return;
    }
    const os::ActingAsInvokingUser actingAsUser;
    QSettings store(ORGANIZATION_NAME, PROGRAMM_NAME);
    store.setValue(SERVER_NAME_SETTING, m_serverName);
    store.setValue(AUTO_CONNECTION_SETTING, m_autoConnection);
    store.setValue(AUTO_LOCATION_SETTING, m_autoLocation);
    store.setValue(KILL_SWITCH_SETTING, m_killSwitch);
    store.setValue(PROTOCOL_TYPE_SETTING, static_cast<int>(m_protocolTypes));
    store.setValue(TOKEN_SETTING, protectedToken());
    store.setValue(EMAIL_SETTING, m_email);
    store.setValue(IS_FIRST_RUN, m_firstRun);
    store.setValue(SELECTED_LANGUAGE, m_selectedLanguage);
    store.sync();
    if (store.status() != QSettings::NoError)
        qWarning() << "settings could not be written, status" << store.status() << "-"
                   << store.fileName();
}

QString Settings::openToken(const QString& stored)
{
    if (stored.isEmpty())
        return QString();
    const auto opened = m_protection->unprotect(stored);
    switch (opened.status) {
    case os::IDataProtection::OpenStatus::Opened:
        return opened.text;
    case os::IDataProtection::OpenStatus::NotProtected:
        // Stored in plain by an earlier build: used, and protected at the next write.
        return stored;
    case os::IDataProtection::OpenStatus::Failed:
        break;
    }
    qWarning() << "stored token could not be opened and is dropped; a new sign-in is needed";
    return QString();
}

QString Settings::protectedToken()
{
    if (m_token.isEmpty())
        return QString();
    const QString sealed = m_protection->protect(m_token);
    if (sealed.isEmpty())
        qWarning() << "token could not be protected and is not stored";
    return sealed;
}

} // namespace korvane
