#pragma once

#include <QObject>

class QSocketNotifier;

/// Turns SIGTERM and SIGINT into a quit of the event loop, so the program ends through the normal
/// return of main and every object on its stack is destroyed in order (the tunnel stops, the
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

    /// True once a signal arrived; a quit that came before the event loop runs is lost there.
    bool isRequested() const { return requested; }

private:
    void onSignal();

    QSocketNotifier* notifier = nullptr;
    bool requested = false;
};
