#pragma once

#include <QObject>

class QSocketNotifier;

/// Turns SIGTERM, SIGINT and SIGHUP into a request to quit, delivered on the GUI thread, so the
/// program ends through its quit road and the normal return of main (the tunnel goes down, the
/// network that the kill switch cut comes back). One instance per process, made after the
/// application object.
class TerminationSignals : public QObject
{
    Q_OBJECT
public:
    TerminationSignals();
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    /// True once a signal arrived, also one that came before anybody listened to quitRequested.
    bool isRequested() const { return requested; }

signals:
    /// A termination signal arrived.
    void quitRequested();

private:
    void onSignal();

    QSocketNotifier* notifier = nullptr;
    bool requested = false;
};
