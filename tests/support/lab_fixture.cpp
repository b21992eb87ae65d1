/*
 * Wraps the lab script and the lab's service for tests. LabFixture runs the script as a child with
 * bounded waits: up() names and starts a lab and loads the env file whose path the script prints,
 * exec() and runSelf() run commands in the client namespace, and runCurrentTest() runs the current
 * test there again and judges its output. down(), also called by the destructor, undoes up().
 * RawOpenVpnClient feeds a configuration written by the script to openvpn on standard input and
 * collects its log. StandInClient signs in once per object, caches the token and sends each
 * request through a fresh network manager under a timeout.
 */
#include "support/lab_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace korvane::test {

bool LabEnv::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // The map is cleared only after the file has opened, so an unreadable path leaves the earlier
    // values in place.
    values.clear();
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Lines without '=' or starting with it are skipped, a later duplicate key replaces the
        // earlier one, and a value keeps any further '=': "A=b=c" gives A mapped to "b=c".
        const int equals = line.indexOf('=');
        if (equals > 0)
            values.insert(line.left(equals), line.mid(equals + 1));
    }
    // A readable file with no key lines counts as a failure too.
    return !values.isEmpty();
}

LabEnv LabEnv::current()
{
    LabEnv env;
    const QString path = qEnvironmentVariable("KORVANE_LAB_ENV");
    // Outside a lab run the variable is unset and the result stays empty.
    if (!path.isEmpty())
        env.load(path);
    return env;
}

LabFixture::~LabFixture()
{
    down();
}

QString LabFixture::labScript()
{
    return QStringLiteral(KORVANE_SOURCE_DIR "/tools/lab/lab");
}

QString LabFixture::unavailableReason()
{
    // The namespace check comes first, then the tools, then the service script; the first missing
    // thing found is the reason given.
    const QString reason = netnsUnavailableReason(true);
    if (!reason.isEmpty())
        return reason;
    for (const char* tool : {"openvpn", "nft", "openssl", "python3"}) {
        if (findTool(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is missing (scripts/setup installs it)").arg(tool);
    }
    if (!QFileInfo::exists(QStringLiteral(KORVANE_SOURCE_DIR "/tools/standin/standin.py")))
        return QStringLiteral("the stand-in service tools/standin/standin.py is missing");
    return {};
}

NetnsRun LabFixture::lab(const QStringList& arguments, int timeoutMs) const
{
    QProcess process;
    process.setProcessEnvironment(childEnvironment({}));
    return runProcess(process, labScript(), arguments, timeoutMs);
}

bool LabFixture::up()
{
    // The counter keeps names unique within this process and the pid keeps them unique across
    // processes: the third up() in process 4242 gets "q4242n2".
    static std::atomic<int> counter{0};
    labName = QStringLiteral("q%1n%2").arg(::getpid()).arg(counter++);
    const NetnsRun result = lab({QStringLiteral("up"), QStringLiteral("--name"), labName,
                                 QStringLiteral("--owner"), QString::number(::getpid())},
                                UP_LIMIT_MS);
    // The script's standard output is the path of the lab's env file; a failed run and an
    // unreadable or empty file both count as failure.
    const QString envFile = QString::fromLocal8Bit(result.output).trimmed();
    if (!result.ok() || !labEnv.load(envFile)) {
        error = QStringLiteral("lab up failed: ") + QString::fromLocal8Bit(result.errors);
        // Clearing the name keeps down() from acting on a lab that never came up, and lets
        // runCurrentTest() try up() again.
        labName.clear();
        return false;
    }
    return true;
}

void LabFixture::down()
{
    // Nothing to do before a successful up() or after an earlier down().
    if (labName.isEmpty())
        return;
    const NetnsRun result = lab({QStringLiteral("down"), labName});
    if (!result.ok())
        qWarning("lab down failed: %s", result.errors.constData());
    // Cleared even when the script failed, so the destructor does not run it a second time.
    labName.clear();
}

NetnsRun LabFixture::exec(const QString& program, const QStringList& arguments, int timeoutMs,
                          const QProcessEnvironment& extraEnv) const
{
    QProcess process;
    process.setProcessEnvironment(childEnvironment(extraEnv));
    // Merged channels put the command's errors into the output, which runCurrentTest() scans and
    // prints.
    process.setProcessChannelMode(QProcess::MergedChannels);
    return runProcess(process, labScript(),
                      QStringList{QStringLiteral("exec"), labName, program} + arguments, timeoutMs);
}

NetnsRun LabFixture::runSelf(const QString& testFunction, int timeoutMs,
                             const QProcessEnvironment& extraEnv) const
{
    QProcessEnvironment env = extraEnv;
    // The client namespace's name from the env file is added to the caller's variables, and this
    // same test binary is run with only the function name as argument.
    env.insert(QStringLiteral("KORVANE_IN_NETNS"),
               labEnv.value(QStringLiteral("KORVANE_LAB_CLIENT_NS")));
    return exec(QCoreApplication::applicationFilePath(), {testFunction}, timeoutMs, env);
}

QString LabFixture::runCurrentTest(const char* testClass, int timeoutMs)
{
    // The lab is brought up on first need; if up() fails, its error becomes the verdict.
    if (labName.isEmpty() && !up())
        return error;
    QString function = QString::fromLatin1(QTest::currentTestFunction());
    // A data row is named "function:tag", the form a Qt test binary takes on its command line to
    // run that one row, for example "connects:udp".
    if (QTest::currentDataTag())
        function += QLatin1Char(':') + QString::fromLatin1(QTest::currentDataTag());
    const NetnsRun inner = runSelf(function, timeoutMs);
    if (!inner.ok()) {
        std::fwrite(inner.output.constData(), 1, size_t(inner.output.size()), stderr);
        return QStringLiteral("the inner run failed");
    }
    // Besides a zero exit, the output must hold a "PASS   : <class>::" line; when it does not, the
    // whole output is returned as the reason.
    if (!inner.output.contains("PASS   : " + QByteArray(testClass) + "::"))
        return QString::fromUtf8(inner.output);
    return QString();
}

bool LabFixture::breakServers(bool drop)
{
    QStringList arguments{QStringLiteral("break"), labName};
    if (drop)
        arguments << QStringLiteral("--drop");
    const NetnsRun result = lab(arguments);
    if (!result.ok())
        error = QStringLiteral("lab break failed: ") + QString::fromLocal8Bit(result.errors);
    return result.ok();
}

bool LabFixture::restoreServers()
{
    const NetnsRun result = lab({QStringLiteral("restore"), labName});
    if (!result.ok())
        error = QStringLiteral("lab restore failed: ") + QString::fromLocal8Bit(result.errors);
    return result.ok();
}

RawOpenVpnClient::~RawOpenVpnClient()
{
    stop();
}

bool RawOpenVpnClient::prepare(const LabEnv& env, const QString& proto)
{
    QProcess filler;
    // The script writes the client configuration for this lab and protocol to its standard output;
    // on failure config is emptied and log holds the script's errors.
    const NetnsRun filled = runProcess(
        filler, LabFixture::labScript(),
        {QStringLiteral("client-config"), env.value(QStringLiteral("KORVANE_LAB_NAME")), proto},
        30000);
    log = filled.ok() ? QByteArray() : filled.errors;
    config = filled.ok() ? filled.output : QByteArray();
    return filled.ok();
}

bool RawOpenVpnClient::start()
{
    // Without a prepared configuration nothing is launched.
    if (config.isEmpty())
        return false;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(findTool(QStringLiteral("openvpn")),
                  {QStringLiteral("--config"), QStringLiteral("stdin")});
    if (!process.waitForStarted(10000))
        return false;
    // The configuration goes in on standard input and the channel is then closed to mark its end,
    // so no file holds it.
    process.write(config);
    process.closeWriteChannel();
    return true;
}

bool RawOpenVpnClient::start(const LabEnv& env, const QString& proto)
{
    return prepare(env, proto) && start();
}

bool RawOpenVpnClient::waitConnected(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // An ended process fails at once, after its last output has been added to the log.
        if (process.state() == QProcess::NotRunning) {
            log += process.readAll();
            return false;
        }
        // Waits at most 200 ms per round, so an exit or the deadline is noticed quickly; the
        // markers are searched in the whole accumulated log, so a marker split across two reads is
        // still found.
        process.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 200)));
        log += process.readAll();
        if (log.contains("Initialization Sequence Completed"))
            return true;
        if (log.contains("Exiting due to fatal error"))
            return false;
    }
    return false;
}

void RawOpenVpnClient::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    // SIGTERM first; SIGKILL only when it has not ended after 5 s. Whatever output remains is
    // added to the log for output().
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    log += process.readAll();
}

namespace {

// One exchange with the lab's stand-in service, bounded by timeoutMs.
QByteArray exchange(QNetworkAccessManager& manager, QNetworkRequest request, const QByteArray* body,
                    int timeoutMs, QString& error)
{
    // Two bounds: the transfer timeout aborts a stalled transfer, and the timer below ends the
    // wait one second later as a backstop.
    request.setTransferTimeout(timeoutMs);
    QNetworkReply* reply = body ? manager.post(request, *body) : manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs + 1000, &loop, &QEventLoop::quit);
    // A local event loop makes the call synchronous; it ends on finished or on the timer,
    // whichever comes first.
    loop.exec();
    QByteArray data;
    // Not finished means the backstop timer fired: the reply is aborted, an error is set and empty
    // data is returned.
    if (!reply->isFinished()) {
        reply->abort();
        error = QStringLiteral("no answer in time");
    } else if (reply->error() != QNetworkReply::NoError) {
        error = reply->errorString();
    } else {
        data = reply->readAll();
    }
    reply->deleteLater();
    return data;
}

} // namespace

StandInClient::StandInClient(const LabEnv& env) : env(env)
{
    ssl = QSslConfiguration::defaultConfiguration();
    // The lab's extra certificate authority file is added to the default trust, so the service's
    // certificate can be verified.
    ssl.addCaCertificates(env.value(QStringLiteral("KORVANE_EXTRA_CA")));
}

StandInClient::~StandInClient() = default;

QByteArray StandInClient::call(const QString& url, const QByteArray* body, bool withToken,
                               int timeoutMs, QString& error)
{
    // A fresh manager per call: a connection kept alive from before the tunnel came up
    // would still take the direct path.
    manager = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(ssl);
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Only token-bearing calls send the Bearer header; sign-in and control calls send none.
    if (withToken)
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return exchange(*manager, request, body, timeoutMs, error);
}

bool StandInClient::signIn(int timeoutMs, QString& error)
{
    // The token is cached for the object's life, so only the first successful call signs in.
    if (!token.isEmpty())
        return true;
    // The service answers signed-in requests only: the stand-in's demo account.
    const QByteArray credentials =
        QJsonDocument(QJsonObject{{"email", env.value(QStringLiteral("KORVANE_LAB_EMAIL"))},
                                  {"password", env.value(QStringLiteral("KORVANE_LAB_PASSWORD"))}})
            .toJson(QJsonDocument::Compact);
    // The token is read from data.token of the JSON answer; a network error, a non-JSON body or a
    // missing field each leave it empty.
    token = QJsonDocument::fromJson(call(env.value(QStringLiteral("KORVANE_API_URL")) + "/login",
                                         &credentials, false, timeoutMs, error))
                .object()
                .value(QStringLiteral("data"))
                .toObject()
                .value(QStringLiteral("token"))
                .toString();
    // error already holds the network reason, if any; the prefix names the step that failed.
    if (token.isEmpty())
        error = QStringLiteral("sign-in failed: ") + error;
    return !token.isEmpty();
}

PublicIp StandInClient::publicIp(int timeoutMs)
{
    PublicIp answer;
    if (!signIn(timeoutMs, answer.error))
        return answer;
    const QByteArray reply =
        call(env.value(QStringLiteral("KORVANE_IP_URL")), nullptr, true, timeoutMs, answer.error);
    // A transport error returns early with answered false; otherwise answered means only that the
    // body parsed to a non-empty JSON object, and missing fields default to false and empty.
    if (!answer.error.isEmpty())
        return answer;
    const QJsonObject json = QJsonDocument::fromJson(reply).object();
    answer.answered = !json.isEmpty();
    answer.isProtected = json.value(QStringLiteral("protected")).toBool();
    answer.ip = json.value(QStringLiteral("ip")).toString();
    return answer;
}

QJsonObject StandInClient::get(const QString& pathAndQuery, int timeoutMs)
{
    QString error;
    // A failed sign-in and a failed call both give an empty object; the error text is dropped.
    if (!signIn(timeoutMs, error))
        return {};
    return QJsonDocument::fromJson(call(env.value(QStringLiteral("KORVANE_API_URL")) + pathAndQuery,
                                        nullptr, true, timeoutMs, error))
        .object();
}

bool StandInClient::control(const QJsonObject& command, int timeoutMs)
{
    QString error;
    const QByteArray body = QJsonDocument(command).toJson(QJsonDocument::Compact);
    // Sent without sign-in or token; only a JSON answer with "ok" true counts as taken.
    const QJsonObject reply =
        QJsonDocument::fromJson(call(env.value(QStringLiteral("KORVANE_API_URL")) + "/__control",
                                     &body, false, timeoutMs, error))
            .object();
    return reply.value(QStringLiteral("ok")).toBool();
}

PublicIp fetchPublicIp(const LabEnv& env, int timeoutMs)
{
    // A temporary client, so every check signs in afresh and nothing is cached between checks.
    return StandInClient(env).publicIp(timeoutMs);
}

} // namespace korvane::test
