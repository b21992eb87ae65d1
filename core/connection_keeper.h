#pragma once

#include <QObject>
#include <QTimer>

class IServerApi;

namespace korvane {

/// Watches a live VPN connection: asks the public-IP service every period whether traffic still
/// leaves protected, and reports a break once per start.
class ConnectionKeeper : public QObject
{
    Q_OBJECT
public:
    enum BreakReason
    {
        OtherFailure = 0,
        NotProtected = 1,
        NoInternet = 2
    };
    Q_ENUM(BreakReason)

    /// Period of the public-IP check while connected.
    static constexpr int CHECK_PERIOD_MS = 1500;

    explicit ConnectionKeeper(IServerApi& api, int periodMs = CHECK_PERIOD_MS);
    ~ConnectionKeeper() override;

    /// Restarts the periodic check with a fresh period; results of earlier starts are dropped.
    void start();
    void stop();
    int period() const { return timer.interval(); }

signals:
    void breakDetected(korvane::ConnectionKeeper::BreakReason breakReason);

private slots:
    void timerTimeout();

private:
    IServerApi& api;
    QTimer timer;
    bool checking = false;
    // Counts starts, so a lookup that outlives a stop/start does not report on the new run.
    quint64 generation = 0;
};

} // namespace korvane
