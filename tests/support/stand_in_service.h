#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

namespace korvane::test {

/// The stand-in subscriber service (tools/standin/standin.py) as a child process of a test,
/// with a state directory of its own that is removed with it.
class StandInService
{
public:
    static const char* const DEMO_EMAIL;
    static const char* const DEMO_PASSWORD;
    static const char* const DEMO_AUTH_CODE;

    /// Extra command-line arguments (e.g. "--exit-address", "127.0.0.1") are passed on.
    explicit StandInService(QStringList extraArguments = {});
    ~StandInService();
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    /// Starts the service and waits, at most timeoutMs, until it is listening.
    bool start(int timeoutMs = 20000);
    /// Stops it with SIGTERM (SIGKILL after a bounded wait); done by the destructor as well.
    /// True when it was running and ended cleanly on SIGTERM.
    bool stop();
    QString errorString() const { return error_; }

    QString apiUrl() const { return apiUrl_; }
    QString ipUrl() const { return ipUrl_; }
    QString siteUrl() const { return siteUrl_; }
    QString caPath() const;
    QString stateDir() const { return stateDir_.path(); }

    /// Points a client made afterwards at this service: KORVANE_API_URL, KORVANE_IP_URL,
    /// KORVANE_SITE_URL and KORVANE_EXTRA_CA.
    void exportEnvironment() const;

    /// Posts one control object (see tools/standin/README.md); true when it was accepted.
    bool control(const QJsonObject& command);
    /// Replaces the replies on one path (keys of a control "override" entry, path added).
    bool overrideReply(const QString& path, QJsonObject reply);
    /// Back to normal replies, with an empty request log.
    bool reset();
    /// From now on requests() leaves out what the service has logged so far (no exchange).
    void skipLoggedRequests();
    /// Every request the service logged since the start, the last "clear_log" or the last
    /// skipLoggedRequests().
    QVector<QJsonObject> requests() const;
    /// The paths of those requests, in order.
    QStringList requestedPaths() const;
    /// A header of a logged request, looked up without regard to case.
    static QString header(const QJsonObject& request, const QString& name);

private:
    QStringList arguments_;
    QTemporaryDir stateDir_;
    QProcess process_;
    QString error_;
    QString apiUrl_;
    QString ipUrl_;
    QString siteUrl_;
    int skippedRequests_ = 0;
};

} // namespace korvane::test
