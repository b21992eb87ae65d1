#pragma once

// The network lab (tools/lab/lab) for Qt tests and benchmarks: brings a lab up for this
// process, runs test functions inside its client namespace, breaks and restores the tunnel's
// servers, and drives a raw OpenVPN client. See tests/support/README.md.

#include "support/netns_fixture.h"

#include <QHash>
#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>

#include <memory>

class QNetworkAccessManager;

namespace korvane::test {

/// The description of a lab (its env file): KORVANE_LAB_* and the KORVANE_* service variables.
class LabEnv
{
public:
    /// Reads an env file; false when it cannot be read.
    bool load(const QString& path);
    /// The lab this process runs in (KORVANE_LAB_ENV, set by `lab exec`); empty outside.
    static LabEnv current();
    QString value(const QString& key) const { return values.value(key); }
    bool isEmpty() const { return values.isEmpty(); }

private:
    QHash<QString, QString> values;
};

/// One lab owned by this process: `up()` brings it up, the destructor takes it down (and the
/// lab goes down by itself if this process dies).
class LabFixture
{
public:
    LabFixture() = default;
    ~LabFixture();
    LabFixture(const LabFixture&) = delete;
    LabFixture& operator=(const LabFixture&) = delete;

    /// Why the lab cannot run here (namespaces, tun, openvpn, nft, the stand-in); empty if it can.
    static QString unavailableReason();
    static QString labScript();

    /// Each of the lab's own waits is bounded (tools/lab); this bounds them all together, so that
    /// a lab that comes up late on a loaded machine is still awaited.
    static constexpr int UP_LIMIT_MS = 180000;

    bool up();
    void down();
    QString name() const { return labName; }
    const LabEnv& env() const { return labEnv; }
    /// The failure of the last up() or lab command, with the script's output.
    QString lastError() const { return error; }

    /// Runs a command inside the client namespace (`lab exec`), waiting at most timeoutMs.
    NetnsRun exec(const QString& program, const QStringList& arguments, int timeoutMs = 60000,
                  const QProcessEnvironment& extraEnv = QProcessEnvironment()) const;
    /// Runs this executable's test function inside the client namespace, KORVANE_IN_NETNS set.
    NetnsRun runSelf(const QString& testFunction, int timeoutMs = 120000,
                     const QProcessEnvironment& extraEnv = QProcessEnvironment()) const;
    /// Brings the lab up when it is not yet, runs the current test function (with its data row)
    /// of `testClass` inside the client namespace and returns why it failed, empty when it
    /// passed. A failed inner run is written whole to standard error, as a verdict's message is
    /// cut short.
    QString runCurrentTest(const char* testClass, int timeoutMs);
    /// `lab break` (stop the servers, or with drop: drop their packets) and `lab restore`.
    bool breakServers(bool drop = false);
    bool restoreServers();

private:
    NetnsRun lab(const QStringList& arguments, int timeoutMs = 60000) const;
    QString labName;
    LabEnv labEnv;
    QString error;
};

/// A raw OpenVPN client with the program's configuration for the lab server, fed on standard
/// input. Used inside the client namespace.
class RawOpenVpnClient
{
public:
    ~RawOpenVpnClient();
    /// Fills the configuration for "udp" or "tcp" of the lab in env.
    bool prepare(const LabEnv& env, const QString& proto);
    /// Starts the client with the prepared configuration.
    bool start();
    /// prepare, then start.
    bool start(const LabEnv& env, const QString& proto);
    /// Waits (bounded) until the client reports "Initialization Sequence Completed"; false
    /// when it fails, ends or runs out of time.
    bool waitConnected(int timeoutMs = 20000);
    void stop();
    QByteArray output() const { return log; }

private:
    QProcess process;
    QByteArray config;
    QByteArray log;
};

/// The public-IP service's answer as this process sees it (inside the client namespace).
struct PublicIp
{
    bool answered = false;
    bool isProtected = false;
    QString ip;
    QString error;
};

/// The test's own client of the lab's stand-in service, as this process sees it (inside the
/// client namespace: through the tunnel when one is up), signed in once with the demo account.
/// Every call opens a fresh connection and is bounded by timeoutMs.
class StandInClient
{
public:
    explicit StandInClient(const LabEnv& env);
    ~StandInClient();
    /// The public-IP service's answer.
    PublicIp publicIp(int timeoutMs = 5000);
    /// A signed-in GET of the subscriber service (for example "/user?scope=vpn"); empty on
    /// failure.
    QJsonObject get(const QString& pathAndQuery, int timeoutMs = 5000);
    /// POST /__control (overrides, reset); true when the service took it.
    bool control(const QJsonObject& command, int timeoutMs = 5000);

private:
    bool signIn(int timeoutMs, QString& error);
    QByteArray call(const QString& url, const QByteArray* body, bool withToken, int timeoutMs,
                    QString& error);

    LabEnv env;
    QSslConfiguration ssl;
    std::unique_ptr<QNetworkAccessManager> manager;
    QString token;
};

/// One check with a fresh sign-in.
PublicIp fetchPublicIp(const LabEnv& env, int timeoutMs = 5000);

} // namespace korvane::test

/// The outer run of a lab test: skips when the lab cannot run here (fails instead where
/// KORVANE_REQUIRE_E2E=1), else runs the current test row inside the lab and gives its verdict.
#define KORVANE_RUN_IN_LAB(lab, timeoutMs)                                                         \
    do {                                                                                           \
        KORVANE_SKIP_FOR(korvane::test::LabFixture::unavailableReason());                          \
        const QString korvaneFailure = (lab).runCurrentTest(metaObject()->className(), timeoutMs); \
        QVERIFY2(korvaneFailure.isEmpty(), qPrintable(korvaneFailure));                            \
    } while (false)
