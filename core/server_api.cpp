/*
 * Talks to the account service over HTTPS with Qt networking and turns its JSON replies into
 * result structs. Each call builds an Outgoing, and request sends it through exchange. exchange
 * either takes a reply fetched ahead or leases a manager from the connection pool and waits in a
 * local event loop; an expired token is refreshed once and the call repeated. Answers are kept in
 * several places: the public IP and reachability per connection generation, the account per
 * client, and server lists and flag pictures in process-wide caches behind their own locks. A
 * monotonic clock, replaceable through setMonotonicClock, times every cache.
 */
#include "server_api.h"

#include "event_wait.h"
#include "flag_store.h"
#include "log_categories.h"
#include "os/linux/tcp_low_delay.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTimeZone>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>

namespace korvane {

namespace {

// Message placed in a result whose reply body came back empty; tryParseJson and
// receiveOpenVpnConfig use it with code 2.
const char* const NO_INTERNET = "No Internet";
/// Messages taken from reply bodies are cut to this many characters.
constexpr int MAX_MESSAGE_LENGTH = 200;
/// The answer to a request that needs the token while there is none, given without sending it.
const QByteArray NOT_SIGNED_IN =
    QByteArrayLiteral(R"({"error":"unauthorized","message":"Unauthenticated."})");

// An empty variable counts as unset, so a KORVANE_API_URL set to nothing still gives the built-in
// address.
QString environmentOr(const char* name, const char* fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : QString::fromUtf8(value);
}

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    // Scheme and host must match, the host compared case-insensitively, and a missing port reads
    // as 443. A URL without a port and one naming 443 therefore agree, while http never matches
    // https.
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(443) == b.port(443);
}

QString cappedText(const QString& text)
{
    return text.left(MAX_MESSAGE_LENGTH);
}

void logNetworkError(QNetworkReply* reply, QNetworkReply::NetworkError code)
{
    // Every error logs the TLS library's build and runtime versions at debug level before deciding
    // whether it deserves a warning.
    qCDebug(lcApi) << "OpenSSL was used for the Qt build "
                   << QSslSocket::sslLibraryBuildVersionString();
    qCDebug(lcApi) << "SSL is supported " << QSslSocket::supportsSsl();
    qCDebug(lcApi) << "Version I have " << QSslSocket::sslLibraryVersionString();
    qCDebug(lcApi) << "!!!!!" << code;
    // An exchange that we ended ourselves has said why already.
    if (code == QNetworkReply::OperationCanceledError)
        return;
    // The path alone: the token travels in a header, and nothing else of the request is logged.
    qCWarning(lcApi) << "Request to" << reply->url().path() << "failed:" << code
                     << reply->errorString();
}

/// The "data" object of one named section of the account reply.
QJsonObject accountSection(const QJsonObject& data, const char* name)
{
    // A missing section or one of the wrong type yields an empty object, so every field read from
    // it falls back to an empty string, false or zero.
    return data.value(QLatin1String(name)).toObject().value(QLatin1String("data")).toObject();
}

// One cached server list and the monotonicNow() reading at which it was stored; stored tells a
// real entry from the default-constructed result, and mutex guards every field.
struct ListCache
{
    std::mutex mutex;
    ServerListGettingResult result;
    bool stored = false;
    qint64 storedAt = 0;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        result = ServerListGettingResult();
        stored = false;
        storedAt = 0;
    }
};

// Two function-local statics give one cache for the full list and one for the recommended list.
// Every ServerApi in the process shares them, and C++ builds each one once, safely, on first use.
ListCache& listCache(bool recommended)
{
    static ListCache main;
    static ListCache recommendedList;
    return recommended ? recommendedList : main;
}

// Standard locks rather than Qt's: the same semantics, and ThreadSanitizer sees them.
struct FlagCache
{
    // Many readers of stored pictures at once, writers alone; pictures is keyed by the text of the
    // flag URL.
    std::shared_mutex lock;
    QMap<QString, QByteArray> pictures;
};

FlagCache& flagCache()
{
    static FlagCache cache;
    return cache;
}

// Process-wide optional replacement for the steady clock; while clock is empty, steady_clock is
// used.
struct ClockHolder
{
    std::mutex mutex;
    ServerApi::MonotonicClock clock;
};

ClockHolder& clockHolder()
{
    static ClockHolder holder;
    return holder;
}

// Returns milliseconds from the installed clock if one is set, otherwise from steady_clock. The
// value has no fixed origin and is only compared with other readings from this function.
qint64 monotonicNow()
{
    ClockHolder& holder = clockHolder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    if (holder.clock)
        return holder.clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

namespace {

/// The system's authorities, read once: they do not change while the program runs. Qt's own
/// list reads every certificate twice on Debian (the bundle and a file per authority); the
/// bundle alone holds them all, at half the cost.
const QList<QSslCertificate>& systemAuthorities()
{
    static const QList<QSslCertificate> all = [] {
        for (const char* bundle :
             {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
            const QList<QSslCertificate> read =
                QSslCertificate::fromPath(QString::fromLatin1(bundle), QSsl::Pem);
            // The first bundle that yields any certificate wins; when neither does, Qt's own
            // system list is used.
            if (!read.isEmpty())
                return read;
        }
        return QSslConfiguration::systemCaCertificates();
    }();
    return all;
}

} // namespace

// Only the first call starts the background task, because the static future is initialised once;
// nothing here waits for it, and a later systemAuthorities call waits only for that static's
// one-time initialisation.
void prepareServiceTls()
{
    // Loading the TLS library, and reading the system's authorities where extra ones are added to
    // them, take a good part of a start: they run beside it, and a client built meanwhile waits
    // only for what is left.
    static const std::shared_future<void> preparing =
        std::async(std::launch::async, [] {
            QSslConfiguration::defaultConfiguration();
            // System authorities are read ahead only when extra ones are configured, the one case
            // in which serviceTlsConfiguration needs them.
            if (!qEnvironmentVariableIsEmpty("KORVANE_EXTRA_CA"))
                systemAuthorities();
        }).share();
}

QSslConfiguration serviceTlsConfiguration()
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Every service request refuses TLS versions below 1.2.
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    const QString extraCaPath = QString::fromLocal8Bit(qgetenv("KORVANE_EXTRA_CA"));
    // With KORVANE_EXTRA_CA set, the authority list becomes the system ones plus the file's
    // certificates, and an empty or unreadable file leaves only the system ones after a warning.
    // Without the variable, Qt's default list stays.
    if (!extraCaPath.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraCaPath, QSsl::Pem);
        if (extra.isEmpty())
            qCWarning(lcApi) << "KORVANE_EXTRA_CA holds no PEM certificate:" << extraCaPath;
        tls.setCaCertificates(systemAuthorities() + extra);
    }
    return tls;
}

// Protocol permission flags shared by every client and thread; each starts allowed, and being
// atomic they are read and set without a lock.
std::atomic<bool> ServerApi::isKillswitchAllowed_{true};
std::atomic<bool> ServerApi::isOpenVpnAllowed_{true};
std::atomic<bool> ServerApi::isL2tpAllowed_{true};
std::atomic<bool> ServerApi::isPptpAllowed_{true};
std::atomic<bool> ServerApi::isIKEv2Allowed_{true};

ServiceAddresses ServiceAddresses::fromEnvironment()
{
    return {environmentOr("KORVANE_API_URL", KORVANE_DEFAULT_API_URL),
            environmentOr("KORVANE_IP_URL", KORVANE_DEFAULT_IP_URL),
            environmentOr("KORVANE_SITE_URL", KORVANE_DEFAULT_SITE_URL)};
}

// ----------------------------------------------------------------------------------------------
// Status rule

bool tryParseJson(const QByteArray& body, QJsonDocument& document, RequestResult& result,
                  bool echoBody)
{
    // Code 2 with the no-internet message covers an empty body. watchReply yields an empty body
    // for a failed, timed-out or aborted exchange.
    if (body.isEmpty()) {
        result.code = 2;
        result.message = QString::fromLatin1(NO_INTERNET);
        qCWarning(lcApi) << "Service reply is empty";
        return false;
    }
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(body, &error);
    // Code 4 covers anything that is not a JSON object, arrays included; echoBody decides whether
    // the first 200 characters of the body return to the caller as the message.
    if (error.error != QJsonParseError::NoError || !parsed.isObject()) {
        // Its size only: a body may carry what must not reach a log.
        qCWarning(lcApi) << "Service reply is no JSON object:" << body.size() << "bytes";
        result.code = 4;
        result.message = echoBody ? cappedText(QString::fromLatin1(body)) : QString();
        return false;
    }
    // document is written only on success, so callers read it only after a true return.
    document = parsed;
    return true;
}

bool parseResponseStatus(const QJsonObject& object, RequestResult& result, bool fromService)
{
    // Either key alone marks a failure, so a body holding just a message key still gets code 1;
    // only a body with neither key gets code 0.
    if (object.contains(QLatin1String("error")) || object.contains(QLatin1String("message"))) {
        result.code = 1;
        result.message = cappedText(object.value(QLatin1String("message")).toString());
        // fromService is false for the refusal built by notSignedIn, so that local answer is not
        // logged as the service's own error.
        if (fromService)
            qCWarning(lcApi) << "Service answered with an error:"
                             << cappedText(object.value(QLatin1String("error")).toString())
                             << result.message;
        return false;
    }
    result.code = 0;
    return true;
}

QDateTime extractAccountEndTime(const QJsonObject& endsAt)
{
    // Qt reads at most milliseconds, so the six-digit fraction is cut to three digits here.
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4}-\\d{2}-\\d{2}) (\\d{2}:\\d{2}:\\d{2})(?:\\.(\\d{1,6}))?$"));
    const QRegularExpressionMatch match =
        form.match(endsAt.value(QLatin1String("date")).toString());
    const QTimeZone zone(endsAt.value(QLatin1String("timezone")).toString().toUtf8());
    // A date text of another form, or an unknown zone name, gives an invalid QDateTime, which
    // receiveAccountInfo turns into zero days left.
    if (!match.hasMatch() || !zone.isValid())
        return QDateTime();
    const QDate date = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
    const QTime seconds = QTime::fromString(match.captured(2), QStringLiteral("HH:mm:ss"));
    // A fraction of 1 to 6 digits becomes milliseconds: "5" pads to "500" and "123456" is cut to
    // "123", so 500 ms and 123 ms; no fraction pads to "000".
    const int milliseconds = match.captured(3).leftJustified(3, QLatin1Char('0')).left(3).toInt();
    // Values that pass the pattern but name no real day or time, such as month 13 or hour 25, are
    // rejected here.
    if (!date.isValid() || !seconds.isValid())
        return QDateTime();
    return QDateTime(date, QTime(seconds.hour(), seconds.minute(), seconds.second(), milliseconds),
                     zone);
}

// ----------------------------------------------------------------------------------------------
// Client, token and exchange

ServerApi::ServerApi() : ServerApi(ServiceAddresses::fromEnvironment()) {}

// tls_ is built once per client, so KORVANE_EXTRA_CA is read when the client is constructed, not
// on each request.
ServerApi::ServerApi(const ServiceAddresses& addresses)
    : addresses_(addresses), tls_(serviceTlsConfiguration()),
      logoutBroadcaster_(std::make_shared<LogoutBroadcaster>())
{
    // Without it a sign-in's body waits for the server's delayed ACK.
    if (!os::tcpLowDelayConnects())
        qCWarning(lcApi) << "The service's connections keep Nagle's algorithm: connect is not ours";
}

std::shared_ptr<IServerApi> ServerApi::clone()
{
    // Returns another owner of this same client, not a copy; the pointer is empty when no
    // shared_ptr owns the client.
    return weak_from_this().lock();
}

LogoutBroadcaster& ServerApi::logoutBroadcaster()
{
    return *logoutBroadcaster_;
}

QString ServerApi::token()
{
    return token_;
}

void ServerApi::setToken(const QString& token)
{
    token_ = token;
    // A new token clears signInLost_, so expiry refresh and the logout broadcast work again for
    // the new sign-in.
    signInLost_ = false;
}

void ServerApi::setTimeout(int milliseconds)
{
    timeout_ = milliseconds;
}

void ServerApi::setTokenRefreshedHandler(std::function<void(const QString&)> handler)
{
    tokenRefreshed_ = std::move(handler);
}

void ServerApi::setFlagFolder(const QString& folder)
{
    // An empty folder turns the disk store off, leaving only the in-memory flag cache.
    flagStore_ = folder.isEmpty() ? nullptr : std::make_shared<const FlagStore>(folder);
}

QUrl ServerApi::serviceUrl(const QString& path, const QString& scope) const
{
    // The path is appended to the API address as text, and the scope is inserted as given: "/user"
    // with scope "vpn" gives the API address followed by /user?scope=vpn.
    QString text = QStringLiteral("%1%2").arg(addresses_.api, path);
    if (!scope.isEmpty())
        text += QStringLiteral("?scope=%1").arg(scope);
    return QUrl(text, QUrl::TolerantMode);
}

bool ServerApi::sendsToken(const Outgoing& out) const
{
    // The bearer token goes only to the two services' own https origins.
    if (!out.withToken || out.url.scheme() != QLatin1String("https"))
        return false;
    // Only the API and IP addresses qualify, so a configuration URL on another host never carries
    // the bearer token, whatever withToken says.
    return sameOrigin(out.url, QUrl(addresses_.api)) || sameOrigin(out.url, QUrl(addresses_.ip));
}

bool ServerApi::lacksToken(const Outgoing& out) const
{
    // Only a request that would carry the token can lack it; requests to other origins go out
    // without one anyway.
    return token_.isEmpty() && sendsToken(out);
}

// A request that needs the token is not sent without one: the service could only refuse it.
// It is answered here with the service's refusal, so its caller fails as it would on the wire.
ServerApi::Received ServerApi::notSignedIn(const Outgoing& out)
{
    qCInfo(lcApi) << "Not sent, as nobody is signed in:" << out.url.path();
    Received refused;
    refused.body = NOT_SIGNED_IN;
    // The 401 status and the unauthorized body mirror the service, so the caller's parsing gives
    // code 1 with the message Unauthenticated.
    refused.httpStatus = 401;
    refused.sent = false;
    return refused;
}

void ServerApi::prepareRequest(const Outgoing& out, QNetworkRequest& request) const
{
    request.setUrl(out.url);
    request.setSslConfiguration(tls_);
    // The manager is shared between requests: it keeps no cookies and sends none.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Every request, GET included, is marked as JSON both ways.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    // The Authorization header is added only when sendsToken agrees, even if the caller asked for
    // the token.
    if (sendsToken(out))
        addToken(request);
}

void ServerApi::addToken(QNetworkRequest& request) const
{
    request.setRawHeader("Authorization", "Bearer " + token_.toLatin1());
}

QNetworkReply* ServerApi::sendRequest(QNetworkAccessManager& manager, const Outgoing& out)
{
    QNetworkRequest request;
    prepareRequest(out, request);
    // A GET ignores out.json; a POST sends it as indented JSON text.
    QNetworkReply* reply =
        out.isGet ? manager.get(request)
                  : manager.post(request, QJsonDocument(out.json).toJson(QJsonDocument::Indented));
    qCDebug(lcApi) << "reequest" << out.url.toString();
    return reply;
}

void ServerApi::watchReply(QNetworkReply* reply, int timeoutMs, std::function<void(Received)> done)
{
    // ended is shared by every signal handler, so whichever of finish, connection error or timeout
    // comes first delivers the result, and the others are ignored.
    auto ended = std::make_shared<bool>(false);
    // The timer is the reply's child and goes with the reply.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    // Ends the exchange once. A reply that failed or was aborted yields an empty body; only one
    // still running is aborted, as Qt takes a second error on the same reply for its own fault.
    enum class End
    {
        Finished,
        Failed,
        Abort
    };
    QElapsedTimer since;
    since.start();
    auto end = [reply, timer, ended, done, since](End how) {
        if (*ended)
            return;
        *ended = true;
        timer->stop();
        qCDebug(lcApi) << "reply to" << reply->url().path() << "after" << since.elapsed() << "ms";
        Received got;
        // Only the timer asks for Abort, and the reply is aborted only if it is still running. Any
        // signals the abort raises reach end and stop at the ended flag.
        if (how == End::Abort && reply->isRunning()) {
            reply->abort();
        } else if (how == End::Finished) {
            got.body = reply->readAll();
            got.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        }
        done(got);
    };
    QObject::connect(reply, &QNetworkReply::finished, reply, [end] { end(End::Finished); });
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [](const QList<QSslError>& errors) {
        qCWarning(lcApi) << "SSL ERROR!" << errors;
    });
    // NetworkError codes below 100 concern the connection, while those from 100 up come with an
    // HTTP answer. A 404, for example, is ContentNotFoundError (203), so the handler waits for
    // finished and its body.
    QObject::connect(reply, &QNetworkReply::errorOccurred, reply,
                     [end, reply](QNetworkReply::NetworkError code) {
                         logNetworkError(reply, code);
                         // Connection-level errors end the wait; HTTP errors keep their body.
                         if (code < 100)
                             end(End::Failed);
                     });
    QObject::connect(timer, &QTimer::timeout, reply, [end, reply, timeoutMs] {
        qCWarning(lcApi) << "Request to" << reply->url().path() << "had no answer within"
                         << timeoutMs << "ms";
        end(End::Abort);
    });
    timer->start(timeoutMs);
}

ServerApi::Received ServerApi::waitForReply(QNetworkReply* reply, int timeoutMs)
{
    QEventLoop loop;
    Received got;
    // ended tells whether done already ran before the loop could start.
    bool ended = false;
    watchReply(reply, timeoutMs, [&](const Received& received) {
        got = received;
        ended = true;
        loop.quit();
    });
    // A quit ends the exchange as a failed one; its reply is aborted like one that timed out.
    QuitAbort::Scope onQuit([reply] { reply->abort(); });
    // When QuitAbort::hasBegun() already reports true, the reply is aborted at once instead of on
    // the scope's callback.
    if (!ended && QuitAbort::hasBegun())
        reply->abort();
    // Skipped when done already ran, for instance from the abort just above, since a quit issued
    // before exec does not stop a loop started later.
    if (!ended)
        loop.exec();
    return got;
}

ServerApi::Received ServerApi::exchange(const Outgoing& out, int timeoutMs)
{
    // Checked first, so a call without a token never takes a reply fetched ahead.
    if (lacksToken(out))
        return notSignedIn(out);
    // A matching GET already sent by sendAhead is awaited instead of sending a second request.
    if (const std::shared_ptr<Ahead> ahead = takeAhead(out))
        return awaitAhead(*ahead);
    // Held until the reply is gone, even when the way out changes during the wait.
    const ConnectionPool::Lease manager = connections_.lease();
    // Locals are destroyed in reverse order, so the unique_ptr deletes the reply on return while
    // the lease is still held.
    std::unique_ptr<QNetworkReply> reply(sendRequest(*manager, out));
    return waitForReply(reply.get(), timeoutMs);
}

ServerApi::Received ServerApi::request(const Outgoing& out, int timeoutMs)
{
    const Received first = exchange(out, timeoutMs);
    if (!refreshAfterExpiry(out, first.body))
        return first;
    // This repeat goes through exchange again, but an answer fetched ahead was consumed by the
    // first try, so a new request is sent. A second expiry gives up the sign-in.
    const Received repeated = exchange(out, timeoutMs);
    if (isTokenExpired(repeated.body))
        handleLostSignIn();
    return repeated;
}

void ServerApi::requestAsync(const Outgoing& out, bool mayRefresh,
                             std::function<void(Received)> done)
{
    if (lacksToken(out)) {
        // Answered from the event loop, as a reply from the wire would be.
        const std::weak_ptr<char> alive = alive_;
        // The timer has no context object, so alive_ is checked instead and a destroyed client is
        // never called back.
        QTimer::singleShot(0, [alive, out, done] {
            if (!alive.expired())
                done(notSignedIn(out));
        });
        return;
    }
    // Held until the reply is over, then let go outside the reply's signals: the reply is the
    // manager's child, and a manager may go with its last lease.
    const auto held = std::make_shared<ConnectionPool::Lease>(connections_.lease());
    QNetworkReply* reply = sendRequest(**held, out);
    const std::weak_ptr<char> alive = alive_;
    watchReply(reply, timeout_,
               [this, alive, out, mayRefresh, done, held, reply](const Received& got) {
                   // deleteLater, not delete, because this runs inside the reply's own signal.
                   reply->deleteLater();
                   // The lease moves into a zero-delay lambda and is released when that lambda is
                   // destroyed after running, outside this signal.
                   QTimer::singleShot(0, [lease = std::move(*held)] {});
                   // A client gone before its reply hears nothing more.
                   if (alive.expired())
                       return;
                   // Only the first try may refresh; the repeat passes mayRefresh false, so one
                   // expiry leads to at most one refresh, and a second expiry gives up the
                   // sign-in.
                   if (mayRefresh && refreshAfterExpiry(out, got.body)) {
                       requestAsync(out, false, done);
                       return;
                   }
                   if (!mayRefresh && isTokenExpired(got.body))
                       handleLostSignIn();
                   done(got);
               });
}

void ServerApi::sendAhead(const QVector<Call>& calls)
{
    // The answers are kept for the calls of this thread, which share its connections.
    if (!connections_.onHomeThread())
        return;
    dropStaleAhead();
    // An empty Outgoing from aheadRequest means the answer is already at hand or, for
    // RecommendedList, that no IP is known yet. That case chains onto a pending IP request, which
    // exists only if Ip came earlier in calls or in an earlier sendAhead.
    for (const Call call : calls) {
        const Outgoing out = aheadRequest(call);
        if (!out.url.isEmpty())
            sendAhead(out);
        else if (call == Call::RecommendedList)
            sendRecommendedAfterIp();
    }
}

void ServerApi::sendRecommendedAfterIp()
{
    const QUrl ipUrl = ipRequest().url;
    const auto ip =
        std::find_if(ahead_.begin(), ahead_.end(),
                     [&ipUrl](const std::shared_ptr<Ahead>& ahead) { return ahead->url == ipUrl; });
    // Without an IP request already sent ahead there is nothing to chain to, and nothing is sent.
    if (ip == ahead_.end())
        return;
    const std::weak_ptr<char> alive = alive_;
    auto sendFor = [this, alive](const Received& got) {
        // A failed lookup says why when its call takes it; nothing is sent for it here.
        if (alive.expired() || got.httpStatus != 200)
            return;
        const IpGettingResult answer = parseIpReply(got);
        ServerListGettingResult list;
        // Checked again when the IP answer arrives, because a recommended list may have been
        // cached meanwhile.
        if (answer.code == 0 && !answer.ip.isEmpty() && !listAtHand(true, list))
            sendAhead(recommendedListRequest(answer.ip));
    };
    // If the IP reply is in, the list request goes out now; otherwise it rides on the IP entry's
    // then callback, which runs from that reply's handler.
    if ((*ip)->ended)
        sendFor((*ip)->got);
    else
        (*ip)->then = sendFor;
}

ServerApi::Outgoing ServerApi::aheadRequest(Call call)
{
    AccountInfoGettingResult account;
    IpGettingResult ip;
    ServerListGettingResult list;
    switch (call) {
    case Call::AccountInfo:
        return accountAtHand(account) ? Outgoing() : accountRequest();
    case Call::Ip:
        return recentIp(ip) ? Outgoing() : ipRequest();
    case Call::ServerList:
        return listAtHand(false, list) ? Outgoing() : serverListRequest();
    case Call::RecommendedList:
        // Needs a recent, non-empty IP to build the URL, and gives nothing while a fresh
        // recommended list is cached.
        return !recentIp(ip) || ip.ip.isEmpty() || listAtHand(true, list)
                   ? Outgoing()
                   : recommendedListRequest(ip.ip);
    }
    return Outgoing();
}

void ServerApi::sendAhead(const Outgoing& out)
{
    // A request that cannot be sent is answered by its call; one already on its way is not
    // sent twice.
    if (lacksToken(out))
        return;
    // Duplicates are matched by URL alone, so two requests differing only in body or method count
    // as one.
    for (const std::shared_ptr<Ahead>& sent : ahead_)
        if (sent->url == out.url)
            return;
    auto ahead = std::make_shared<Ahead>();
    ahead->url = out.url;
    // token and generation are stamped so isStale drops the answer once the sign-in or the network
    // path changes.
    ahead->token = token_;
    ahead->generation = connections_.generation();
    // Held until the reply is over, as an asynchronous request's is.
    const auto held = std::make_shared<ConnectionPool::Lease>(connections_.lease());
    QNetworkReply* reply = sendRequest(**held, out);
    ahead->reply = reply;
    // Weak, so once the entry is dropped or taken and released, the reply's end has nothing to
    // fill.
    const std::weak_ptr<Ahead> taker = ahead;
    watchReply(reply, timeout_, [taker, held, reply](const Received& got) {
        reply->deleteLater();
        QTimer::singleShot(0, [lease = std::move(*held)] {});
        const std::shared_ptr<Ahead> waiting = taker.lock();
        if (!waiting)
            return;
        waiting->ended = true;
        waiting->got = got;
        waiting->endedAt = monotonicNow();
        // then chains the recommended list request; waiter is the event loop of an awaitAhead
        // blocked on this entry.
        if (waiting->then)
            waiting->then(got);
        if (waiting->waiter)
            waiting->waiter->quit();
    });
    ahead_.push_back(ahead);
}

bool ServerApi::isStale(const Ahead& ahead) const
{
    // An entry is stale when the token or the generation changed since sending, or when its answer
    // has been in for AHEAD_KEEP_MS or longer. A reply still pending is never stale by age.
    return ahead.token != token_ || ahead.generation != connections_.generation() ||
           (ahead.ended && monotonicNow() - ahead.endedAt >= AHEAD_KEEP_MS);
}

void ServerApi::dropStaleAhead()
{
    ahead_.erase(
        std::remove_if(ahead_.begin(), ahead_.end(),
                       [this](const std::shared_ptr<Ahead>& ahead) { return isStale(*ahead); }),
        ahead_.end());
}

std::shared_ptr<ServerApi::Ahead> ServerApi::takeAhead(const Outgoing& out)
{
    // Only plain GETs on the home thread may use a prefetched answer; fresh asks for a new one.
    if (out.fresh || !out.isGet || ahead_.empty() || !connections_.onHomeThread())
        return nullptr;
    dropStaleAhead();
    const auto found =
        std::find_if(ahead_.begin(), ahead_.end(),
                     [&out](const std::shared_ptr<Ahead>& ahead) { return ahead->url == out.url; });
    if (found == ahead_.end())
        return nullptr;
    const std::shared_ptr<Ahead> taken = *found;
    // Removed when taken, so each prefetched answer serves one call.
    ahead_.erase(found);
    return taken;
}

ServerApi::Received ServerApi::awaitAhead(Ahead& ahead)
{
    if (ahead.ended)
        return ahead.got;
    QEventLoop loop;
    // waiter lets the reply handler quit this loop, and it is cleared before return.
    ahead.waiter = &loop;
    // A quit ends the wait as it ends any exchange's: the reply is aborted.
    QuitAbort::Scope onQuit([&ahead] {
        if (ahead.reply)
            ahead.reply->abort();
    });
    if (QuitAbort::hasBegun() && ahead.reply)
        ahead.reply->abort();
    // Checked again because the abort above may already have ended the reply.
    if (!ahead.ended)
        loop.exec();
    ahead.waiter = nullptr;
    return ahead.got;
}

bool ServerApi::isTokenExpired(const QByteArray& body)
{
    // A body that is not a JSON object, an empty one included, never counts as an expiry.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    return document.isObject() && document.object().value(QLatin1String("error")).toString() ==
                                      QLatin1String("token_expired");
}

bool ServerApi::refreshAfterExpiry(const Outgoing& out, const QByteArray& body)
{
    // Only a token-carrying request whose reply says token_expired leads to a refresh, and never
    // after the sign-in was given up; a failed refresh gives it up.
    if (!sendsToken(out) || signInLost_ || !isTokenExpired(body))
        return false;
    if (refreshToken())
        return true;
    handleLostSignIn();
    return false;
}

bool ServerApi::refreshToken()
{
    // Sent once, without the expiry handling: a refresh never refreshes itself.
    const Received got =
        exchange({serviceUrl(QStringLiteral("/refresh")), true, {}, true}, timeout_);
    RequestResult status;
    QJsonDocument document;
    if (!tryParseJson(got.body, document, status, false) ||
        !parseResponseStatus(document.object(), status, got.sent))
        return false;
    const QJsonValue fresh =
        document.object().value(QLatin1String("data")).toObject().value(QLatin1String("token"));
    // A reply without a string token keeps the old token and counts as a failed refresh.
    if (!fresh.isString())
        return false;
    token_ = fresh.toString();
    if (tokenRefreshed_)
        tokenRefreshed_(token_);
    return true;
}

void ServerApi::handleLostSignIn()
{
    // The logout is broadcast once per sign-in; setToken rearms it.
    if (signInLost_)
        return;
    signInLost_ = true;
    logoutBroadcaster_->emitLogout(
        QCoreApplication::translate("QObject", "warning.authorization_failure_try_again"));
}

// ----------------------------------------------------------------------------------------------
// Operations

LoginResult ServerApi::loginByEmail(const QString& email, const QString& password)
{
    return login(serviceUrl(QStringLiteral("/login")),
                 {{QStringLiteral("email"), email}, {QStringLiteral("password"), password}});
}

LoginResult ServerApi::loginByCode(const QString& code)
{
    return login(serviceUrl(QStringLiteral("/authcode")), {{QStringLiteral("auth_code"), code}});
}

LoginResult ServerApi::login(const QUrl& url, const QJsonObject& json)
{
    // The cached account is dropped before signing in, so no account of the previous user is
    // served afterwards.
    accountCache_ = {false, AccountInfoGettingResult()};
    LoginResult result;
    QJsonDocument document;
    // Sent as a POST without the bearer token, so request never tries a refresh for it; on failure
    // the token is left as it was.
    if (!tryParseJson(request({url, false, json, false}).body, document, result, false) ||
        !parseResponseStatus(document.object(), result))
        return result;
    result.token =
        document.object().value(QLatin1String("data")).toObject().value("token").toString();
    setToken(result.token);
    return result;
}

ServerApi::Outgoing ServerApi::ipRequest() const
{
    // Lookups go to the IP service's /json path as a GET with the token.
    return {QUrl(addresses_.ip + QStringLiteral("/json"), QUrl::TolerantMode), true, {}, true};
}

IpGettingResult ServerApi::parseIpReply(const Received& got)
{
    IpGettingResult result;
    QJsonDocument document;
    if (!tryParseJson(got.body, document, result) ||
        !parseResponseStatus(document.object(), result, got.sent))
        return result;
    const QJsonObject object = document.object();
    result.ip = object.value(QLatin1String("ip")).toString();
    result.isProtected = object.value(QLatin1String("protected")).toBool();
    // Country codes are lowercased, so "DE" becomes "de".
    result.countryCode = object.value(QLatin1String("country_code")).toString().toLower();
    return result;
}

IpGettingResult ServerApi::receiveIp()
{
    IpGettingResult answer;
    // A recent answer over the same network path is reused; otherwise askIp may still take a reply
    // prefetched by sendAhead, because fresh is false there.
    if (recentIp(answer))
        return answer;
    return askIp(timeout_, false);
}

IpGettingResult ServerApi::receiveIpWithin(int timeoutMs)
{
    // The checks that watch a tunnel ask now, on their own bound.
    return askIp(timeoutMs, true);
}

void ServerApi::receiveIpAsync(std::function<void(const IpGettingResult&)> callback)
{
    // The generation is read before sending, so an answer that arrives after a network change is
    // passed on but not remembered.
    const quint64 generation = connections_.generation();
    requestAsync(ipRequest(), true, [this, generation, callback](const Received& got) {
        const IpGettingResult answer = parseIpReply(got);
        rememberIp(answer, generation);
        callback(answer);
    });
}

IpGettingResult ServerApi::askIp(int timeoutMs, bool fresh)
{
    const quint64 generation = connections_.generation();
    Outgoing out = ipRequest();
    out.fresh = fresh;
    const IpGettingResult answer = parseIpReply(request(out, timeoutMs));
    rememberIp(answer, generation);
    return answer;
}

bool ServerApi::recentIp(IpGettingResult& answer)
{
    // Without a token the lookup is refused here, as it always was.
    if (lacksToken(ipRequest()))
        return false;
    const qint64 now = monotonicNow();
    // recentIpLock_ guards both the recent IP and the reachability record used by isThereInternet.
    std::lock_guard<std::mutex> lock(recentIpLock_);
    const RecentIp& recent = recentIp_;
    // now < recent.at rejects a clock that went backwards, for instance after setMonotonicClock
    // installs another one. IP_REUSE_MS bounds the age, and a network change makes the generation
    // differ.
    if (!recent.held || recent.generation != connections_.generation() || now < recent.at ||
        now - recent.at >= IP_REUSE_MS)
        return false;
    qCDebug(lcApi) << "public IP served again from" << now - recent.at << "ms ago";
    answer = recent.answer;
    return true;
}

void ServerApi::rememberIp(const IpGettingResult& answer, quint64 generation)
{
    // Only an answer that came over the way out still in use is worth keeping.
    if (answer.code != 0 || generation != connections_.generation())
        return;
    std::lock_guard<std::mutex> lock(recentIpLock_);
    // Stored with its time of arrival, from which recentIp measures the reuse window.
    recentIp_ = {answer, monotonicNow(), generation, true};
}

void ServerApi::networkPathChanged()
{
    connections_.forget();
    dropStaleAhead();
    std::lock_guard<std::mutex> lock(recentIpLock_);
    recentIp_ = RecentIp();
    // Clearing reachableGeneration_ makes isThereInternet probe again; the recent IP is cleared
    // outright instead of waiting for its generation check.
    reachableGeneration_ = NO_GENERATION;
}

ServerApi::Outgoing ServerApi::accountRequest() const
{
    return {serviceUrl(QStringLiteral("/user"), QStringLiteral("appp,subscription,vpn")),
            true,
            {},
            true};
}

bool ServerApi::accountAtHand(AccountInfoGettingResult& account) const
{
    const auto cached = accountCache_;
    // A cached account is served only when it is active, has at least one day left and has VPN
    // data. Anything else, failures included, is fetched again.
    if (!cached.first || !cached.second.isActive || cached.second.daysLeft < 1 ||
        !cached.second.hasVPNData())
        return false;
    account = cached.second;
    return true;
}

AccountInfoGettingResult ServerApi::receiveAccountInfo()
{
    AccountInfoGettingResult result;
    if (accountAtHand(result))
        return result;

    qCDebug(lcApi) << "get user data from /user?appp,subscription,vpn";
    QJsonDocument document;
    const Received got = request(accountRequest());
    // A reply that is not JSON returns without touching the cache, so any earlier account stays
    // cached.
    if (!tryParseJson(got.body, document, result, false))
        return result;
    if (parseResponseStatus(document.object(), result, got.sent)) {
        const QJsonObject data = document.object().value(QLatin1String("data")).toObject();
        const QJsonObject subscription = accountSection(data, "subscription");
        const QJsonObject dialup = accountSection(data, "appp");
        const QJsonObject vpn = accountSection(data, "vpn");
        result.email = data.value(QLatin1String("email")).toString();
        result.isActive = subscription.value(QLatin1String("status")).toBool();
        result.endsAt =
            extractAccountEndTime(subscription.value(QLatin1String("ends_at")).toObject());
        // An end time that could not be read gives 0 days, so accountAtHand never serves such an
        // account.
        result.daysLeft =
            result.endsAt.isValid() ? QDateTime::currentDateTime().daysTo(result.endsAt) : 0;
        result.userName = dialup.value(QLatin1String("username")).toString();
        result.password = dialup.value(QLatin1String("password")).toString();
        result.sharedKey = dialup.value(QLatin1String("shared_key")).toString();
        result.ca = vpn.value(QLatin1String("ca")).toString();
        result.prk = vpn.value(QLatin1String("prk")).toString();
        result.pbk = vpn.value(QLatin1String("pbk")).toString();
    }
    // Cached whatever the status, service errors included; accountAtHand filters what may be
    // served again.
    accountCache_ = {true, result};
    return result;
}

ServerApi::Outgoing ServerApi::serverListRequest() const
{
    return {
        serviceUrl(QStringLiteral("/hotspots"), QStringLiteral("country,config")), true, {}, true};
}

ServerListGettingResult ServerApi::receiveServerList()
{
    return receiveList(false, serverListRequest().url);
}

bool ServerApi::listAtHand(bool recommended, ServerListGettingResult& list)
{
    ListCache& cache = listCache(recommended);
    std::lock_guard<std::mutex> lock(cache.mutex);
    // A list is served for LIST_CACHE_LIFETIME_MS after storing; the recommended cache holds one
    // list whatever IP it was asked for.
    if (!cache.stored || monotonicNow() - cache.storedAt >= LIST_CACHE_LIFETIME_MS)
        return false;
    list = cache.result;
    return true;
}

ServerApi::Outgoing ServerApi::recommendedListRequest(const QString& ip) const
{
    QUrl url = serviceUrl(QStringLiteral("/hotspots/recommended"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("ip"), QString::fromLatin1(QUrl::toPercentEncoding(ip)));
    url.setQuery(query);
    return {url, true, {}, true};
}

ServerListGettingResult ServerApi::receiveRecommendedServerList(const QString& ip)
{
    return receiveList(true, recommendedListRequest(ip).url);
}

ServerListGettingResult ServerApi::receiveList(bool recommended, const QUrl& url)
{
    // The cache is locked only to read or replace it, never across the exchange, so an
    // operation started from inside this one's wait cannot lock against it.
    ServerListGettingResult stored;
    if (listAtHand(recommended, stored))
        return stored;
    ListCache& cache = listCache(recommended);

    // request may take a list prefetched ahead for the same URL.
    const Received got = request({url, true, {}, true});
    if (!recommended)
        qCDebug(lcApi) << "HOTSPOTS RESPONSE";
    ServerListGettingResult result;
    QJsonDocument document;
    if (!tryParseJson(got.body, document, result)) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        // When the body is unusable, an earlier non-empty list is returned in its place whatever
        // its age; otherwise the result carries the empty-body or parse error.
        return cache.result.servers.isEmpty() ? result : cache.result;
    }
    qCDebug(lcApi) << (recommended ? "RECOM HOTSPOTS JSON" : "HOTSPOTS JSON")
                   << document.toJson(QJsonDocument::Compact);

    // The account, fetched or taken from its cache, supplies each server's dial-up credentials.
    const AccountInfoGettingResult account = receiveAccountInfo();
    if (parseResponseStatus(document.object(), result, got.sent))
        parseServersListJson(document.object().value(QLatin1String("data")).toArray(), account,
                             result);
    // Stored only when both the list and the account succeeded, so a list without credentials is
    // never cached.
    if (account.code == 0 && result.code == 0) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        cache.result = result;
        cache.stored = true;
        cache.storedAt = monotonicNow();
    }
    return result;
}

void ServerApi::parseServersListJson(const QJsonArray& items,
                                     const AccountInfoGettingResult& account,
                                     ServerListGettingResult& result) const
{
    for (const QJsonValue& item : items) {
        const QJsonObject element = item.toObject();
        const QJsonObject countryObject = element.value(QLatin1String("country")).toObject();
        const QJsonObject config = element.value(QLatin1String("config")).toObject();

        CountryInformation country;
        country.id = countryObject.value(QLatin1String("id")).toInt();
        country.code = countryObject.value(QLatin1String("code")).toString();
        country.name = countryObject.value(QLatin1String("name")).toString();
        country.available = true;
        // Countries are keyed by id and by code; a later item of the same country overwrites the
        // earlier entry.
        result.countries.insert(country.id, country);
        result.countriesByCode.insert(country.code, country);

        VpnServerInformation server;
        server.countryId = country.id;
        server.available = country.available;
        server.recommended = element.value(QLatin1String("is_recom")).toBool();
        // load is read as a number and truncated, so 42.9 becomes 42.
        server.load = static_cast<int>(element.value(QLatin1String("load")).toDouble());
        server.name = element.value(QLatin1String("name")).toString();
        server.host = config.value(QLatin1String("host")).toString();
        // The flag follows the key's presence alone, even if its value is not a string and
        // ovpnConfigUrl ends up empty.
        server.hasOvpnConfig = config.contains(QLatin1String("ovpn"));
        server.ovpnConfigUrl = config.value(QLatin1String("ovpn")).toString();
        // Credentials are copied only from a successful account lookup; otherwise hasCredentials
        // is not set here.
        if (account.code == 0) {
            server.hasCredentials = true;
            server.userName = account.userName;
            server.password = account.password;
            server.sharedKey = account.sharedKey;
        }
        // Servers are grouped under their country id, in item order.
        result.servers[country.id].append(server);
    }
}

LastVersionGettingResult ServerApi::receiveLastVersion()
{
    LastVersionGettingResult result;
    QJsonDocument document;
    if (!tryParseJson(
            request({serviceUrl(QStringLiteral("/versions/windows/ru")), true, {}, false}).body,
            document, result))
        return result;
    const QJsonObject data = document.object().value(QLatin1String("data")).toObject();
    // A reply without a data object keeps the result's default code; only a filled one sets code
    // 0. The status rule is not applied here.
    if (data.isEmpty()) {
        qCCritical(lcApi) << "No update for current device";
        return result;
    }
    result.version = data.value(QLatin1String("version")).toString();
    result.versionInt = data.value(QLatin1String("version_int")).toInt();
    result.url = data.value(QLatin1String("url")).toString();
    result.changelog = data.value(QLatin1String("changelog")).toString();
    result.code = 0;
    return result;
}

OpenVpnConfigGettingResult ServerApi::receiveOpenVpnConfig(const QString& url)
{
    OpenVpnConfigGettingResult result;
    const Received got = request({QUrl(url, QUrl::TolerantMode), true, {}, true});
    if (got.body.isEmpty()) {
        // Nothing arrived: that is no configuration, not a success.
        result.code = 2;
        result.message = QString::fromLatin1(NO_INTERNET);
        return result;
    }
    result.code = 0;
    const QJsonObject object = QJsonDocument::fromJson(got.body).object();
    // The status rule runs only when the reply has a success key; an error or message key then
    // makes it fail with code 1.
    if (object.contains(QLatin1String("success")) && !parseResponseStatus(object, result, got.sent))
        return result;
    result.config = object.value(QLatin1String("data")).toObject().value("content").toString();
    return result;
}

QUrl ServerApi::flagUrl(const QString& countryCode, FlagPictureSize size) const
{
    static const QRegularExpression codeForm(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z]{2,3}")));
    // Only two or three ASCII letters pass, such as "de" or "DEU"; anything else, a path like
    // "../x" included, gives an empty URL and no request.
    if (!codeForm.match(countryCode).hasMatch())
        return QUrl();
    return serviceUrl(
        QStringLiteral("/flags/%1/%2.png").arg(flagPictureSizeText(size), countryCode));
}

QByteArray ServerApi::storedFlagPicture(const QString& countryCode, FlagPictureSize size)
{
    const QUrl url = flagUrl(countryCode, size);
    if (url.isEmpty())
        return QByteArray();
    // The text of the flag URL is the key both in the memory cache and in the disk store.
    const QString key = url.toString();
    FlagCache& cache = flagCache();
    {
        // Shared lock for the memory lookup only, released before the disk read.
        std::shared_lock<std::shared_mutex> lock(cache.lock);
        const auto stored = cache.pictures.constFind(key);
        if (stored != cache.pictures.constEnd())
            return stored.value();
    }
    // Read without any lock: the store takes care of readers and writers at once.
    const QByteArray picture = flagStore_ ? flagStore_->read(key) : QByteArray();
    // An empty read is not cached, so a missing picture is looked for on disk again next time.
    if (!picture.isEmpty()) {
        std::lock_guard<std::shared_mutex> lock(cache.lock);
        cache.pictures.insert(key, picture);
    }
    return picture;
}

QByteArray ServerApi::keepFlagPicture(const QUrl& url, const Received& got, StoreWrite write)
{
    // Only a whole picture is kept, so a failure is tried again later and a damaged reply
    // never reaches the disk.
    if (got.httpStatus != 200 || !isWholePng(got.body, FlagStore::MAX_SIDE))
        return QByteArray();
    const QString key = url.toString();
    // StoreWrite::Now writes on the calling thread before returning. The other value hands the
    // write to flagWriters_ with copies of the store pointer and the data, so the store stays
    // alive until the write ends.
    if (flagStore_ && write == StoreWrite::Now) {
        flagStore_->write(key, got.body);
    } else if (flagStore_) {
        // The file is synced to disk before it takes its name, which a busy disk can make
        // last long; the thread that answers the window never waits for it.
        const std::shared_ptr<const FlagStore> store = flagStore_;
        const QByteArray picture = got.body;
        flagWriters_.start([store, key, picture] { store->write(key, picture); });
    }
    // The memory cache is filled even without a disk store.
    FlagCache& cache = flagCache();
    std::lock_guard<std::shared_mutex> lock(cache.lock);
    cache.pictures.insert(key, got.body);
    return got.body;
}

QByteArray ServerApi::receiveFlagPicture(const QString& countryCode, FlagPictureSize size)
{
    const QByteArray stored = storedFlagPicture(countryCode, size);
    const QUrl url = flagUrl(countryCode, size);
    // A stored picture is returned at once; an invalid country code yields an empty array without
    // any request.
    if (!stored.isEmpty() || url.isEmpty())
        return stored;
    // Sent without the token, so no expiry refresh can follow.
    return keepFlagPicture(url, request({url, true, {}, false}), StoreWrite::Now);
}

void ServerApi::receiveFlagPictureAsync(const QString& countryCode, FlagPictureSize size,
                                        std::function<void(const QByteArray&)> done)
{
    const QByteArray stored = storedFlagPicture(countryCode, size);
    const QUrl url = flagUrl(countryCode, size);
    if (!stored.isEmpty() || url.isEmpty()) {
        // Answered from the event loop, as a reply from the wire would be.
        const std::weak_ptr<char> alive = alive_;
        QTimer::singleShot(0, [alive, stored, done] {
            if (!alive.expired())
                done(stored);
        });
        return;
    }
    // mayRefresh is false and the request carries no token, so the reply goes straight to
    // keepFlagPicture.
    requestAsync({url, true, {}, false}, false, [this, url, done](const Received& got) {
        done(keepFlagPicture(url, got, StoreWrite::InBackground));
    });
}

bool ServerApi::isThereInternet()
{
    // A connect asks just after the window did; the answer holds while the way out is the same.
    const quint64 generation = connections_.generation();
    {
        const qint64 now = monotonicNow();
        std::lock_guard<std::mutex> lock(recentIpLock_);
        // A reachable answer is reused for IP_REUSE_MS under the same generation; an unreachable
        // one is never remembered.
        if (reachableGeneration_ == generation && now >= reachableAt_ &&
            now - reachableAt_ < IP_REUSE_MS)
            return true;
    }
    const ConnectionPool::Lease manager = connections_.lease();
    // The probe goes to the site address with no JSON headers and no token, and never uses a
    // prefetched answer.
    QNetworkRequest probe(QUrl(addresses_.site, QUrl::TolerantMode));
    probe.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    probe.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    std::unique_ptr<QNetworkReply> reply(manager->get(probe));
    // Any non-empty body counts as reachable whatever its HTTP status; failures, timeouts and
    // empty replies count as not reachable.
    const bool reachable = !waitForReply(reply.get(), timeout_).body.isEmpty();
    // Not remembered when the network path changed during the probe.
    if (reachable && generation == connections_.generation()) {
        std::lock_guard<std::mutex> lock(recentIpLock_);
        reachableAt_ = monotonicNow();
        reachableGeneration_ = generation;
    }
    return reachable;
}

// ----------------------------------------------------------------------------------------------
// Shared state

bool ServerApi::isKillswitchAllowed()
{
    return isKillswitchAllowed_;
}
void ServerApi::setIsKillswitchAllowed(bool allowed)
{
    isKillswitchAllowed_ = allowed;
}
bool ServerApi::isOpenVpnAllowed()
{
    return isOpenVpnAllowed_;
}
void ServerApi::setIsOpenVpnAllowed(bool allowed)
{
    isOpenVpnAllowed_ = allowed;
}
bool ServerApi::isL2tpAllowed()
{
    return isL2tpAllowed_;
}
void ServerApi::setIsL2tpAllowed(bool allowed)
{
    isL2tpAllowed_ = allowed;
}
bool ServerApi::isPptpAllowed()
{
    return isPptpAllowed_;
}
void ServerApi::setIsPptpAllowed(bool allowed)
{
    isPptpAllowed_ = allowed;
}
bool ServerApi::isIKEv2Allowed()
{
    return isIKEv2Allowed_;
}
void ServerApi::setIsIKEv2Allowed(bool allowed)
{
    isIKEv2Allowed_ = allowed;
}

// Applies to every client and cache in the process; an empty function restores steady_clock.
void ServerApi::setMonotonicClock(MonotonicClock clock)
{
    ClockHolder& holder = clockHolder();
    std::lock_guard<std::mutex> lock(holder.mutex);
    holder.clock = std::move(clock);
}

// Empties both list caches and the memory flag cache; the disk store, each client's account cache
// and each client's recent IP stay as they are.
void ServerApi::resetSharedCaches()
{
    listCache(false).reset();
    listCache(true).reset();
    FlagCache& flags = flagCache();
    std::lock_guard<std::shared_mutex> lock(flags.lock);
    flags.pictures.clear();
}

} // namespace korvane
