#include "connection_pool.h"

#include <QNetworkAccessManager>
#include <QThread>

namespace korvane {

ConnectionPool::ConnectionPool() : home_(QThread::currentThread()) {}

// An exchange that still holds the shared manager keeps it until it ends.
ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease ConnectionPool::lease()
{
    // A manager belongs to the thread that made it; the other threads' requests are the few
    // flag pictures, which do not need a connection kept for them.
    if (!onHomeThread())
        return std::make_shared<QNetworkAccessManager>();
    if (!shared_)
        shared_ = std::make_shared<QNetworkAccessManager>();
    return shared_;
}

void ConnectionPool::forget()
{
    ++generation_;
    // Deleting the manager closes its connections; none is left to be used over the new way.
    shared_.reset();
}

quint64 ConnectionPool::generation() const
{
    return generation_;
}

bool ConnectionPool::onHomeThread() const
{
    return QThread::currentThread() == home_;
}

} // namespace korvane
