#include "stand_in_service.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>

namespace korvane::test {

const char* const StandInService::DEMO_EMAIL = "demo@korvane.test";
const char* const StandInService::DEMO_PASSWORD = "korvane-demo";
const char* const StandInService::DEMO_AUTH_CODE = "KORVANE-DEMO-CODE";

namespace {
constexpr int STOP_WAIT_MS = 5000;
constexpr int CONTROL_TIMEOUT_MS = 10000;
} // namespace

StandInService::StandInService(QStringList extraArguments) : arguments_(std::move(extraArguments))
{
    process_.setProcessChannelMode(QProcess::SeparateChannels);
}

StandInService::~StandInService()
{
    stop();
}

QString StandInService::caPath() const
{
    return stateDir_.filePath(QStringLiteral("ca.pem"));
}

bool StandInService::start(int timeoutMs)
{
    if (!stateDir_.isValid()) {
        error_ = QStringLiteral("no temporary state directory");
        return false;
    }
    const QString script =
        QStringLiteral(KORVANE_SOURCE_DIR) + QStringLiteral("/tools/standin/standin.py");
    // The Debian interpreter that scripts/setup installs; any python3 on the path otherwise.
    const QString debianPython = QStringLiteral("/usr/bin/python3");
    const QString python =
        QFileInfo(debianPython).isExecutable() ? debianPython : QStringLiteral("python3");
    // A test that crashes must not leave the service behind.
    process_.start(python, QStringList{script, QStringLiteral("--state-dir"), stateDir_.path(),
                                       QStringLiteral("--exit-with-parent")} +
                               arguments_);
    // The service prints "ready" once it listens and the ready file is in place.
    QDeadlineTimer deadline(timeoutMs);
    QByteArray output;
    // Output is accumulated because the ready line may arrive split across reads; each wait uses
    // only the time left on the deadline, so the whole loop stays within timeoutMs.
    while (!output.contains("ready\n")) {
        // A child that has exited, or that stays silent until the deadline, fails the start with
        // its standard error in the message.
        if (process_.state() == QProcess::NotRunning ||
            !process_.waitForReadyRead(int(deadline.remainingTime()))) {
            error_ = QStringLiteral("stand-in did not become ready: ") +
                     QString::fromLocal8Bit(process_.readAllStandardError());
            stop();
            return false;
        }
        output += process_.readAllStandardOutput();
    }
    QFile readyFile(stateDir_.filePath(QStringLiteral("ready")));
    if (!readyFile.open(QIODevice::ReadOnly)) {
        error_ = QStringLiteral("no ready file");
        stop();
        return false;
    }
    const QJsonObject ready = QJsonDocument::fromJson(readyFile.readAll()).object();
    apiUrl_ = ready.value(QLatin1String("api_url")).toString();
    ipUrl_ = ready.value(QLatin1String("ip_url")).toString();
    siteUrl_ = ready.value(QLatin1String("site_url")).toString();
    return true;
}

bool StandInService::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return false;
    process_.terminate();
    // True only for an exit with code 0 after SIGTERM; a child that has to be killed reports
    // false.
    if (process_.waitForFinished(STOP_WAIT_MS))
        return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    process_.kill();
    process_.waitForFinished(STOP_WAIT_MS);
    return false;
}

void StandInService::exportEnvironment() const
{
    qputenv("KORVANE_API_URL", apiUrl_.toUtf8());
    qputenv("KORVANE_IP_URL", ipUrl_.toUtf8());
    qputenv("KORVANE_SITE_URL", siteUrl_.toUtf8());
    qputenv("KORVANE_EXTRA_CA", caPath().toUtf8());
}

bool StandInService::control(const QJsonObject& command)
{
    QNetworkRequest request(QUrl(apiUrl_ + QStringLiteral("/__control")));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(caPath()));
    request.setSslConfiguration(tls);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.post(request, QJsonDocument(command).toJson());
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop ends at the reply's end or after the timeout, whichever comes first; a reply still
    // unfinished then counts as not accepted.
    QTimer::singleShot(CONTROL_TIMEOUT_MS, &loop, &QEventLoop::quit);
    loop.exec();
    const bool accepted = reply->isFinished() &&
                          reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    if (!accepted)
        qWarning() << "stand-in control failed:" << reply->errorString() << reply->readAll();
    return accepted;
}

bool StandInService::overrideReply(const QString& path, QJsonObject reply)
{
    // The path is merged into the reply object, which is sent as a one-element override list.
    reply.insert(QStringLiteral("path"), path);
    return control({{QStringLiteral("override"), QJsonArray{reply}}});
}

bool StandInService::reset()
{
    skippedRequests_ = 0;
    return control({{QStringLiteral("reset"), true}, {QStringLiteral("clear_log"), true}});
}

void StandInService::skipLoggedRequests()
{
    // Clearing the offset first makes requests() return the whole log, so its size becomes the new
    // offset; e.g. with 7 logged lines and an old offset of 3, the new offset is 7, not 4.
    skippedRequests_ = 0;
    skippedRequests_ = requests().size();
}

QString StandInService::header(const QJsonObject& request, const QString& name)
{
    const QJsonObject headers = request.value(QLatin1String("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        // Header names are matched without regard to case, as HTTP's are; the first match wins,
        // and an absent header gives an empty string.
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return QString();
}

QVector<QJsonObject> StandInService::requests() const
{
    QVector<QJsonObject> lines;
    QFile log(stateDir_.filePath(QStringLiteral("requests.log")));
    if (!log.open(QIODevice::ReadOnly))
        return lines;
    while (!log.atEnd()) {
        const QByteArray line = log.readLine().trimmed();
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines.mid(skippedRequests_);
}

QStringList StandInService::requestedPaths() const
{
    QStringList paths;
    for (const QJsonObject& request : requests())
        paths.append(request.value(QLatin1String("path")).toString());
    return paths;
}

} // namespace korvane::test
