#include "forced_exit.h"

#include "vpn_manager.h"

#include "log_categories.h"
#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QThread>

ForcedExit::ForcedExit(korvane::VpnManager& vpnManager, Timing timing, korvane::Clock clock,
                       QObject* parent)
    : QObject(parent), vpnManager(vpnManager), timing(timing), clock(std::move(clock))
{
    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &ForcedExit::attemptDisconnect);
}

void ForcedExit::run()
{
    if (requested)
        return;
    requested = true;
    startedAt = korvane::readClock(clock);
    qCInfo(korvane::lcGui) << "Korvane quits";
    // Before anything else: a check or a wait that the quit ends must not look like a break.
    vpnManager.beginQuit();
    // From the event loop, so that a connect under way (which called us through its own event
    // processing) unwinds first.
    retryTimer.start(0);
}

bool ForcedExit::isRequested() const
{
    return requested;
}

bool ForcedExit::isFinished() const
{
    return done;
}

void ForcedExit::waitUntilFinished()
{
    if (done)
        return;
    QEventLoop loop;
    connect(this, &ForcedExit::finished, &loop, &QEventLoop::quit);
    loop.exec();
}

void ForcedExit::attemptDisconnect()
{
    ++attempts;
    const OperationResult disconnected = vpnManager.disconnect();
    if (disconnected.success) {
        finish();
        return;
    }
    const qint64 left = timing.budgetMs - (korvane::readClock(clock) - startedAt);
    if (left <= 0) {
        qCWarning(korvane::lcGui) << "Korvane quits without a disconnect after" << attempts
                                  << "attempts:" << disconnected.message;
        finish();
        return;
    }
    retryTimer.start(int(qMin<qint64>(timing.retryPeriodMs, left)));
}

void ForcedExit::finish()
{
    done = true;
    vpnManager.turnOnIsProgrammTermination();
    emit finished();
    // With no event loop running (before the program's own loop starts) there is nothing to
    // leave, and a quit now would end that loop before it ran; the entry asks isFinished().
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::quit();
}
