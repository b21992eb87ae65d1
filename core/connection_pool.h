#pragma once

#include <QtGlobal>
#include <atomic>
#include <memory>

class QNetworkAccessManager;
class QThread;

namespace korvane {

/// The network managers of one service client. Requests made on the thread that built the pool
/// share one manager, so HTTP keep-alive and TLS sessions carry from one request to the next;
/// a request made on any other thread gets a manager of its own. A connection never carries
/// on over another way out: forget() ends them all.
class ConnectionPool
{
public:
    using Lease = std::shared_ptr<QNetworkAccessManager>;

    ConnectionPool();
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    /// The manager for one exchange. Hold the lease until the exchange's reply is deleted, and
    /// let it go outside the reply's own signals.
    Lease lease();
    /// The way out changed (a tunnel came up or went down, the network was cut or given back):
    /// the shared manager's connections are closed now, or as soon as the exchanges still under
    /// way on them end, and the next request opens new ones. On the pool's own thread only.
    void forget();
    /// Counts the calls of forget(): an answer fetched in one generation says nothing of the
    /// next. Any thread may read it.
    quint64 generation() const;
    /// Whether the caller runs on the thread that built the pool, whose requests share one
    /// manager.
    bool onHomeThread() const;

private:
    QThread* const home_;
    Lease shared_;
    std::atomic<quint64> generation_{0};
};

} // namespace korvane
