#include "settings.h"

#include "os/i_data_protection.h"

#include "log_categories.h"
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QSettings>

namespace korvane {

namespace {

const QString ORGANIZATION_NAME = QStringLiteral("KORVANE");
const QString PROGRAMM_NAME = QStringLiteral("KORVANE");

const QString SERVER_NAME_SETTING = QStringLiteral("server_name");
const QString AUTO_CONNECTION_SETTING = QStringLiteral("is_auto_connection");
const QString AUTO_LOCATION_SETTING = QStringLiteral("is_auto_location");
const QString KILL_SWITCH_SETTING = QStringLiteral("is_kill_switch");
const QString BLOCK_WHEN_DISCONNECTED_SETTING = QStringLiteral("is_block_when_disconnected");
const QString ALLOW_LOCAL_NETWORK_SETTING = QStringLiteral("is_allow_local_network");
const QString PROTOCOL_TYPE_SETTING = QStringLiteral("protocol_type");
const QString TOKEN_SETTING = QStringLiteral("token");
const QString EMAIL_SETTING = QStringLiteral("email");
const QString IS_FIRST_RUN = QStringLiteral("is_first_run");
const QString SELECTED_LANGUAGE = QStringLiteral("selected_language");

/// How many dated copies of damaged stores one second may keep apart.
constexpr int MAX_DATED_COPIES = 100;

/// Whether every line of the store is one Qt's own writer makes: a section, a key with its value,
/// a comment or nothing. Qt reads binary bytes and stray text without complaint and drops them at
/// the next write.
bool isParsableStoreFile(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return true; // missing: nothing to lose; unreadable: Qt has reported it
    QByteArray text = file.readAll();
    // Qt's reader passes over a leading UTF-8 byte-order mark.
    if (text.startsWith("\xef\xbb\xbf"))
        text.remove(0, 3);
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        for (const char c : line) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                return false;
        }
        const bool section = line.startsWith('[') && line.endsWith(']');
        if (!section && line.indexOf('=') <= 0)
            return false;
    }
    return true;
}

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

bool Settings::isBlockWhenDisconnected()
{
    return m_blockWhenDisconnected;
}

void Settings::setBlockWhenDisconnected(bool on)
{
    m_blockWhenDisconnected = on;
    save();
}

bool Settings::isAllowLocalNetwork()
{
    return m_allowLocalNetwork;
}

void Settings::setAllowLocalNetwork(bool on)
{
    m_allowLocalNetwork = on;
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
    // Every write is synced to disk: a resumed sign-in, which sets the token it read, writes
    // nothing when the store holds that token sealed already.
    if (!token.isEmpty() && token == m_token && token == m_sealedToken)
        return;
    if (!token.isEmpty())
        m_keptToken.clear();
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
    bool damaged = false;
    QString fileName;
    {
        QSettings store(ORGANIZATION_NAME, PROGRAMM_NAME);
        fileName = store.fileName();
        if (store.status() == QSettings::AccessError) {
            // Writing our defaults over a store we could not read would lose the user's settings.
            m_storeRead = false;
            qCWarning(lcSettings) << "settings store could not be read, status" << store.status()
                                  << "- it is left as it is:" << fileName;
        }
        damaged = store.status() == QSettings::FormatError || !isParsableStoreFile(fileName);
        if (!damaged) {
            m_serverName = store.value(SERVER_NAME_SETTING, QString()).toString();
            m_autoConnection = store.value(AUTO_CONNECTION_SETTING, false).toBool();
            m_autoLocation = store.value(AUTO_LOCATION_SETTING, false).toBool();
            m_killSwitch = store.value(KILL_SWITCH_SETTING, false).toBool();
            m_blockWhenDisconnected = store.value(BLOCK_WHEN_DISCONNECTED_SETTING, false).toBool();
            m_allowLocalNetwork = store.value(ALLOW_LOCAL_NETWORK_SETTING, false).toBool();
            m_protocolTypes = QFlags<ProtocolType>(store.value(PROTOCOL_TYPE_SETTING, 31).toInt());
            m_token = openToken(store.value(TOKEN_SETTING, QString()).toString());
            m_email = store.value(EMAIL_SETTING, QString()).toString();
            m_firstRun = store.value(IS_FIRST_RUN, true).toBool();
            m_selectedLanguage = store.value(SELECTED_LANGUAGE, QString()).toString();
        }
    }
    if (damaged && m_storeRead) {
        if (setDamagedStoreAside(fileName)) {
            save();
        } else {
            m_storeRead = false;
            qCWarning(lcSettings)
                << "settings store could not be parsed nor kept aside - it is left as it is:"
                << fileName;
        }
    }
}

// Qt's reader passes over what it cannot parse, so the next write would drop it unnoticed: the
// damaged file goes under a dated name of its own first, where the user can still find it.
bool Settings::setDamagedStoreAside(const QString& fileName)
{
    const QString dated =
        fileName + QStringLiteral(".damaged-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int attempt = 0; attempt < MAX_DATED_COPIES; ++attempt) {
        const QString copy =
            attempt == 0 ? dated : dated + QLatin1Char('-') + QString::number(attempt);
        // A rename never replaces a file that is already there.
        if (QFile::rename(fileName, copy)) {
            qCWarning(lcSettings) << "settings store could not be parsed; it is kept as" << copy
                                  << "and the defaults are written";
            return true;
        }
        if (!QFile::exists(copy))
            return false;
    }
    return false;
}

void Settings::save()
{
    if (!m_storeRead) {
        qCWarning(lcSettings)
            << "settings store was not readable at start; the change is not written";
        return;
    }
    QSettings store(ORGANIZATION_NAME, PROGRAMM_NAME);
    store.setValue(SERVER_NAME_SETTING, m_serverName);
    store.setValue(AUTO_CONNECTION_SETTING, m_autoConnection);
    store.setValue(AUTO_LOCATION_SETTING, m_autoLocation);
    store.setValue(KILL_SWITCH_SETTING, m_killSwitch);
    store.setValue(BLOCK_WHEN_DISCONNECTED_SETTING, m_blockWhenDisconnected);
    store.setValue(ALLOW_LOCAL_NETWORK_SETTING, m_allowLocalNetwork);
    store.setValue(PROTOCOL_TYPE_SETTING, static_cast<int>(m_protocolTypes));
    const QString sealed = protectedToken();
    store.setValue(TOKEN_SETTING, sealed);
    store.setValue(EMAIL_SETTING, m_email);
    store.setValue(IS_FIRST_RUN, m_firstRun);
    store.setValue(SELECTED_LANGUAGE, m_selectedLanguage);
    store.sync();
    // Only an access error means the file was not written; a format error is Qt's view of what
    // it read before writing.
    const bool written = store.status() != QSettings::AccessError;
    if (!written)
        qCWarning(lcSettings) << "settings could not be written, status" << store.status() << "-"
                              << store.fileName();
    m_sealedToken = written && !m_token.isEmpty() && !sealed.isEmpty() ? m_token : QString();
}

QString Settings::openToken(const QString& stored)
{
    if (stored.isEmpty())
        return QString();
    const auto opened = m_protection->unprotect(stored);
    switch (opened.status) {
    case os::IDataProtection::OpenStatus::Opened:
        m_sealedToken = opened.text;
        return opened.text;
    case os::IDataProtection::OpenStatus::NotProtected:
        // Stored in plain by an earlier build: used, and protected at the next write.
        return stored;
    case os::IDataProtection::OpenStatus::KeyUnusable:
        // The user can put the key right; until then the token stays in the store as it is.
        m_keptToken = stored;
        qCWarning(lcSettings)
            << "stored token cannot be opened while its key is unusable; it is kept in the "
               "store but not used until the key is put right or a new sign-in replaces it";
        return QString();
    case os::IDataProtection::OpenStatus::Failed:
        break;
    }
    qCWarning(lcSettings)
        << "stored token could not be opened and is dropped; a new sign-in is needed";
    return QString();
}

QString Settings::protectedToken()
{
    if (m_token.isEmpty())
        return m_keptToken;
    const QString sealed = m_protection->protect(m_token);
    if (sealed.isEmpty())
        qCWarning(lcSettings) << "token could not be protected and is not stored";
    return sealed;
}

} // namespace korvane
