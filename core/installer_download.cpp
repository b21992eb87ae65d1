/*
 * Fetches one file over HTTPS into a QSaveFile while a local event loop spins on the caller's
 * thread. run checks the address, opens the save file, then sends the request. Each readyRead goes
 * through storeAvailable, which enforces the size limits and writes the bytes. A timer, a refused
 * redirect or cancel() aborts the reply, which ends the loop; finish then judges the completed
 * reply and commits the file. m_reply, m_cancelled and m_written belong to the current run and are
 * shared with cancel().
 */
#include "installer_download.h"

#include "server_api.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>

namespace korvane {

namespace {

constexpr int HTTP_OK = 200;

// Leaves out the user info and the query, so reasons and log lines do not carry them.
QString describe(const QUrl& url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
}

} // namespace

InstallerDownload::InstallerDownload(const QUrl& serviceBaseUrl,
                                     const InstallerDownloadLimits& limits, QObject* parent)
    : QObject(parent), m_serviceBaseUrl(serviceBaseUrl), m_limits(limits)
{
}

bool InstallerDownload::isAllowed(const QUrl& url) const
{
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
           !url.host().isEmpty() &&
           url.host().compare(m_serviceBaseUrl.host(), Qt::CaseInsensitive) == 0;
}

void InstallerDownload::cancel()
{
    // Does nothing outside a run, because m_reply is set only while run() waits.
    if (!m_reply || m_cancelled)
        return;
    m_cancelled = true;
    m_reply->abort();
}

InstallerDownload::Result InstallerDownload::run(const QUrl& url, const QString& targetPath)
{
    if (!isAllowed(url))
        return {Outcome::Refused,
                QStringLiteral("Not a secure address of the service: %1").arg(describe(url))};

    // The file is opened before any request, so an unwritable target fails without touching the
    // network.
    QSaveFile file(targetPath);
    if (!file.open(QIODevice::WriteOnly))
        return {Outcome::Failed,
                QStringLiteral("%1 cannot be written: %2").arg(targetPath, file.errorString())};

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setSslConfiguration(serviceTlsConfiguration());
    // A redirect is followed only after redirectAllowed is emitted, which the handler below does
    // for allowed targets only.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(m_limits.maxRedirects);
    // This bounds a pause without data, while transferLimit bounds the whole download.
    request.setTransferTimeout(m_limits.stallLimitMs);

    QNetworkReply* reply = manager.get(request);
    m_reply = reply;
    m_cancelled = false;
    m_written = 0;
    // Holds the first reason a handler gives before it aborts the reply.
    Result failure{Outcome::Failed, QString()};

    QEventLoop loop;
    QTimer transferLimit;
    transferLimit.setSingleShot(true);
    connect(&transferLimit, &QTimer::timeout, reply, [&] {
        failure.reason =
            QStringLiteral("The download took longer than %1 ms").arg(m_limits.transferLimitMs);
        reply->abort();
    });
    connect(reply, &QNetworkReply::redirected, reply, [&](const QUrl& target) {
        if (isAllowed(target)) {
            emit reply->redirectAllowed();
            return;
        }
        failure.reason = QStringLiteral("Redirected to %1").arg(describe(target));
        reply->abort();
    });
    // Progress follows the bytes stored (the reply's own progress signal is rate-limited and
    // may stay silent for a first chunk).
    connect(reply, &QNetworkReply::readyRead, reply, [&] {
        // Aborting emits finished, which ends the loop below.
        if (!storeAvailable(reply, file, failure)) {
            reply->abort();
            return;
        }
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        emit progress(m_written, announced.isValid() ? announced.toLongLong() : -1);
    });
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    transferLimit.start(m_limits.transferLimitMs);
    // A reply that is already finished will not emit finished again, so exec() would never return.
    if (!reply->isFinished())
        loop.exec();

    Result result;
    // Cancellation is checked first, then a handler's reason, because the abort that follows
    // either also sets a network error that finish would report instead.
    if (m_cancelled)
        result = {Outcome::Cancelled, QStringLiteral("Cancelled")};
    else if (!failure.reason.isEmpty())
        result = failure;
    else
        result = finish(reply, file);
    m_reply = nullptr;
    reply->deleteLater();
    // Dropping the unwritten save file leaves the target as it was.
    if (result.outcome != Outcome::Done)
        file.cancelWriting();
    return result;
}

bool InstallerDownload::storeAvailable(QNetworkReply* reply, QSaveFile& file, Result& result)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Bodies of redirects and error pages are read away so they are neither written nor counted.
    if (status != HTTP_OK) {
        // Redirect bodies and error pages are never part of the installer.
        reply->readAll();
        return true;
    }
    const QByteArray chunk = reply->readAll();
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    const qint64 total = m_written + chunk.size();
    // A missing or zero Content-Length leaves only maxBytes as the bound. With 1000 announced and
    // 900 written, a 200-byte chunk gives 1100 and fails.
    if (total > m_limits.maxBytes || (announced > 0 && total > announced)) {
        result.reason = QStringLiteral("The download is larger than allowed or announced");
        return false;
    }
    if (file.write(chunk) != chunk.size()) {
        result.reason = QStringLiteral("Writing the download failed: %1").arg(file.errorString());
        return false;
    }
    m_written = total;
    return true;
}

InstallerDownload::Result InstallerDownload::finish(QNetworkReply* reply, QSaveFile& file)
{
    if (reply->error() != QNetworkReply::NoError)
        return {Outcome::Failed, QStringLiteral("Network error %1: %2")
                                     .arg(int(reply->error()))
                                     .arg(reply->errorString())};
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != HTTP_OK)
        return {Outcome::Failed, QStringLiteral("The service answered HTTP %1").arg(status)};
    // Whatever was still buffered when the reply finished.
    Result failure;
    // Bytes still buffered at the end go through the same limits before the length check.
    if (reply->bytesAvailable() > 0 && !storeAvailable(reply, file, failure))
        return failure;
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    // With 1000 announced and 900 written, this reports "Received 900 of 1000 announced bytes".
    if (announced.isValid() && m_written != announced.toLongLong())
        return {Outcome::Failed, QStringLiteral("Received %1 of %2 announced bytes")
                                     .arg(m_written)
                                     .arg(announced.toLongLong())};
    if (m_written == 0)
        return {Outcome::Failed, QStringLiteral("The download was empty")};
    // Only here does the target file get replaced.
    if (!file.commit())
        return {Outcome::Failed,
                QStringLiteral("The download could not be saved: %1").arg(file.errorString())};
    return {Outcome::Done, QString()};
}

} // namespace korvane
