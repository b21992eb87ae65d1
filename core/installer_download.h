#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkReply;
class QSaveFile;

namespace korvane {

/// Bounds of one installer download.
struct InstallerDownloadLimits
{
    /// Largest installer accepted, in bytes.
    qint64 maxBytes = 512LL * 1024 * 1024;
    /// Bound of the whole transfer, in milliseconds.
    int transferLimitMs = 30 * 60 * 1000;
    /// Bound of a pause without any data, in milliseconds.
    int stallLimitMs = 60 * 1000;
    /// Most redirects followed.
    int maxRedirects = 5;
};

/// Downloads an announced installer from the subscriber service into a file, in a local event loop
/// on the calling thread. Only https addresses on the service's own host are fetched, redirects
/// included; only a complete HTTP 200 answer within the limits is kept, and it replaces the target
/// file at once (written beside it first). On any failure the target is left as it was.
class InstallerDownload : public QObject
{
    Q_OBJECT
public:
    enum class Outcome
    {
        Done,
        Cancelled,
        /// The address is not one the program downloads from; nothing was requested.
        Refused,
        Failed
    };
    struct Result
    {
        Outcome outcome = Outcome::Failed;
        /// Why it did not succeed, for the log.
        QString reason;
    };

    /// Downloads are allowed from the host of `serviceBaseUrl` only.
    explicit InstallerDownload(const QUrl& serviceBaseUrl,
                               const InstallerDownloadLimits& limits = InstallerDownloadLimits(),
                               QObject* parent = nullptr);

    /// Whether `url` may be fetched: an https address on the service's host.
    bool isAllowed(const QUrl& url) const;
    /// Downloads `url` into `targetPath`; returns when it is done, failed or cancelled.
    Result run(const QUrl& url, const QString& targetPath);
    /// Ends a running download as cancelled; nothing when none runs.
    void cancel();

signals:
    /// Bytes received so far and the announced total (-1 when unknown).
    void progress(qint64 received, qint64 total);

private:
    bool storeAvailable(QNetworkReply* reply, QSaveFile& file, Result& result);
    Result finish(QNetworkReply* reply, QSaveFile& file);

    QUrl m_serviceBaseUrl;
    InstallerDownloadLimits m_limits;
    /// The reply of the running download, for cancel().
    QNetworkReply* m_reply = nullptr;
    bool m_cancelled = false;
    /// Bytes of the running download written so far.
    qint64 m_written = 0;
};

} // namespace korvane
