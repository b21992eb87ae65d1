#pragma once

// Plain value records that travel between the service client, the rest of the core and the
// desktop interface. They live at global scope on purpose: every layer names them unqualified.

#include <QDateTime>
#include <QFlags>
#include <QMap>
#include <QString>
#include <QVector>

/// Status of one exchange with the subscriber service.
struct RequestResult
{
    /// 0 success, 1 service error, 2 empty reply, 4 unreadable reply, 5 not decided.
    int code = 5;
    QString message;
};

struct LoginResult : RequestResult
{
    QString token;
};

struct IpGettingResult : RequestResult
{
    bool isProtected = false;
    QString ip;
    QString countryCode;
};

struct AccountInfoGettingResult : RequestResult
{
    QString email;
    bool isActive = false;
    QString plan;
    QDateTime endsAt;
    qint64 daysLeft = -1;
    QString ca;
    QString pbk;
    QString prk;
    QString userName;
    QString password;
    QString sharedKey;

    /// The OpenVPN certificate authority, client certificate and key are all present.
    bool hasVPNData() const { return !ca.isEmpty() && !pbk.isEmpty() && !prk.isEmpty(); }
};

/// One country of a server list.
struct CountryInformation
{
    int id = -1;
    QString code;
    QString name;
    bool available = false;
};

/// One VPN server; two servers are the same server when country, name and host agree.
struct VpnServerInformation
{
    int countryId = -1;
    bool available = false;
    bool recommended = false;
    int load = 0;
    QString name;
    QString host;
    bool hasOvpnConfig = false;
    QString ovpnConfigUrl;
    bool hasCredentials = false;
    QString userName;
    QString password;
    QString sharedKey;

    bool operator==(const VpnServerInformation& other) const
    {
        return countryId == other.countryId && name == other.name && host == other.host;
    }
    bool operator!=(const VpnServerInformation& other) const { return !(*this == other); }
};

struct ServerListGettingResult : RequestResult
{
    QMap<int, QVector<VpnServerInformation>> servers;
    QMap<int, CountryInformation> countries;
    QMap<QString, CountryInformation> countriesByCode;
};

struct LastVersionGettingResult : RequestResult
{
    QString version;
    int versionInt = 0;
    QString url;
    QString changelog;
};

struct OpenVpnConfigGettingResult : RequestResult
{
    QString config;
};

/// Result of an operation the desktop interface starts; the message is already translated.
/// Success exists only as the default-constructed value.
class OperationResult
{
public:
    enum Code
    {
        Ordinary = 1,
        NetworkUnreachable = 2
    };

    OperationResult() = default;
    explicit OperationResult(Code c) : code(c), success(false) {}
    explicit OperationResult(const QString& text) : success(false), message(text) {}
    OperationResult(const QString& text, Code c) : code(c), success(false), message(text) {}

    Code code = Ordinary;
    bool success = true;
    QString message;
};

enum class ProtocolType
{
    IKEv2 = 1,
    OpenVpnTcp = 2,
    OpenVpnUdp = 4,
    L2tp = 8,
    Pptp = 16,
};
Q_DECLARE_FLAGS(ProtocolTypes, ProtocolType)
Q_DECLARE_OPERATORS_FOR_FLAGS(ProtocolTypes)

/// Automatic choice: every protocol bit. A file-scope constant in each including file.
static const QFlags<ProtocolType> ALL_PROTOCOLS = QFlags<ProtocolType>(31);

enum class FlagPictureSize
{
    Big = 0,
    Small = 1
};

/// Path text of a flag picture size: "60x45" for Small, "640x480" for Big and any other value.
inline QString flagPictureSizeText(FlagPictureSize size)
{
    return size == FlagPictureSize::Small ? QStringLiteral("60x45") : QStringLiteral("640x480");
}

#include <QMetaType>
Q_DECLARE_METATYPE(OperationResult)
Q_DECLARE_METATYPE(VpnServerInformation)
Q_DECLARE_METATYPE(IpGettingResult)
