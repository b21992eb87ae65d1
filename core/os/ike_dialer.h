#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

namespace korvane::os {

/// The kinds of dial-up entry the platform layer writes.
enum class DialUpKind
{
    Pptp,
    L2tp,
    IKEv2
};

/// Why a dial-up operation failed; `None` is success. The numbers are what the platform layer
/// logs as the failure code.
enum class DialUpError
{
    None = 0,
    /// A host, user, password or entry name that could change what the daemon is told.
    InvalidInput = 1,
    /// PPTP and L2TP: not available on this platform.
    Unsupported = 2,
    /// No entry of that name was written.
    NoEntry = 3,
    /// The IKE daemon does not answer on its socket (not running, or no access).
    DaemonUnavailable = 4,
    /// The daemon or the server did not finish within the configured time.
    TimedOut = 5,
    /// The server refused our user name or password.
    AuthenticationFailed = 6,
    /// The server's certificate was not trusted or not issued for the host.
    ServerNotTrusted = 7,
    /// The daemon refused the operation for another reason (its message says why).
    Refused = 8,
    /// The tunnel device could not be named.
    DeviceFailure = 9,
};

/// Outcome of a dial-up operation.
struct DialUpResult
{
    DialUpResult() = default;
    DialUpResult(DialUpError error, QString message, QString device,
                 QList<QHostAddress> dnsServers = {})
        : error(error), message(std::move(message)), device(std::move(device)),
          dnsServers(std::move(dnsServers))
    {
    }

    DialUpError error = DialUpError::None;
    /// What went wrong, for the log; never holds a password.
    QString message;
    /// After a successful dial: the tunnel device that now carries the entry's name as its
    /// alias, or empty when the daemon routes the tunnel without a device of its own.
    QString device;
    /// After a successful dial: the DNS servers the server handed out, in its order; empty when
    /// it handed out none or the daemon did not say.
    QList<QHostAddress> dnsServers;

    bool ok() const { return error == DialUpError::None; }
    int code() const { return int(error); }
};

/// The system's dial-up facility for the program's own entries, in place of the Windows
/// phone book and dialler. No operation throws; every wait is bounded. Operations on
/// different entries, or from different threads, do not share state.
class IIkeDialer
{
public:
    virtual ~IIkeDialer() = default;

    /// Writes the entry `entryName` anew (replacing an earlier one): IKEv2 to `host`, the server
    /// authenticated by a certificate issued for `host`, EAP-MSCHAPv2 as `user`, a virtual IP
    /// requested. PPTP and L2TP fail with `Unsupported`. Nothing is dialled.
    virtual DialUpResult writeEntry(const QString& entryName, DialUpKind kind, const QString& host,
                                    const QString& user) = 0;
    /// Keeps `key` as the entry's pre-shared key (L2TP), for its next dial. Kinds without a
    /// shared key, and PPTP and L2TP where they are not available, fail with `Unsupported`: only
    /// L2TP takes one, and it is not available on this platform (IKEv2 signs in with EAP), so
    /// the key goes nowhere unless a dialer says otherwise.
    virtual DialUpResult storeSharedKey(const QString& entryName, const QString& key);
    /// Dials the entry with the user's password (held in the daemon's memory only) and waits at
    /// most the configured time. On success the tunnel device carries `entryName` as its alias
    /// (the adapter's name); on failure nothing of the entry remains: no SA, no credentials,
    /// no entry.
    virtual DialUpResult dial(const QString& entryName, const QString& user,
                              const QString& password) = 0;
    /// Whether the entry has an established connection.
    virtual bool isConnected(const QString& entryName) = 0;
    /// Hangs up the connection of `entryName` only (never another's), drops its credentials and
    /// the device's alias; the entry stays. Success when nothing was connected.
    virtual DialUpResult hangUp(const QString& entryName) = 0;
    /// Hangs up as above and removes the entry. Success when there was no such entry.
    virtual DialUpResult deleteEntry(const QString& entryName) = 0;
    /// Ends what the dialer runs for its entries (a daemon of its own), and what a killed run
    /// left of it. Call it when no entry is left; the next written entry starts it again.
    virtual void shutDown() {}
};

} // namespace korvane::os
