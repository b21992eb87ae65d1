#pragma once

#include "os/helper/helper_protocol.h"
#include "polkit_authority.h"
#include "refusal_log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>

namespace korvane::helper {

/// Stands between the bus and the helper's acts. Before polkit is asked, a call is bounded in
/// size and its caller (a unique bus name) in the calls it has waiting; polkit is asked once per
/// caller at a time, and its answer is kept a while, so a flood of calls is not a flood of
/// checks. A call is held only while its caller's check runs, and at most until the program
/// stops waiting for its answer: then the check is withdrawn (with polkit's prompt) and the call
/// refused, so an act the program gave up on is never carried out. Every refusal is answered
/// when the call wants an answer, and logged once per user and reason.
class CallerGate : public QObject
{
public:
    struct Limits
    {
        /// The largest call taken, in characters of text plus one per value: more than the
        /// largest OpenVPN configuration the helper takes.
        qint64 callSize = 68 * 1024;
        /// Calls of one caller waiting for its authorization.
        int waitingPerCaller = 16;
        /// polkit checks in flight for the callers of one user.
        int checksPerUser = 4;
        /// Requests to the bus and polkit in flight for all callers: well below the bus's bound
        /// on the replies one connection awaits (128 by default).
        int requestsInFlight = 64;
        /// How long polkit's answer for a caller is kept.
        int answerKeptMs = 10000;
        /// How long a call waits for its authorization.
        int authorizationMs = CallTimeouts().authorizationMs;
        /// What an unauthorized caller is told it may not do.
        QString act = QStringLiteral("control the VPN tunnel");
    };
    /// What the helper does for an authorized call; it answers the call itself.
    using Act = std::function<void(const QDBusMessage& call)>;

    /// Answers calls on `callers`, and asks the bus and polkit on `queries`: a connection of
    /// its own, whose answers do not queue behind a flood of calls.
    CallerGate(QDBusConnection callers, QDBusConnection queries, QString actionId, Limits limits,
               RefusalLog::Clock clock, QObject* parent = nullptr);

    /// Runs `act` for `call` once polkit authorized its caller for the gate's action, or
    /// refuses the call.
    void admit(const QDBusMessage& call, Act act);
    /// Refuses a call for a reason of the helper's own (Busy, Argument), admitted or not yet
    /// asked for, with `answer`, when the call wants one, and logs it like the gate's own
    /// refusals.
    void refuse(const QDBusMessage& call, RefusalLog::Reason reason, const QString& detail,
                const QDBusMessage& answer = QDBusMessage());

    /// The callers the gate keeps anything for (for the tests of its bounds).
    int callerCount() const { return int(m_callers.size()); }

private:
    struct Waiting
    {
        QDBusMessage call;
        Act act;
    };
    struct Caller
    {
        qint64 uid = -1;
        bool lookingUp = false;
        /// The bus could not say whose the caller is (it left): it is told by its name.
        bool unknown = false;
        /// The polkit check in flight; 0 when none.
        quint64 check = 0;
        /// Counts the times calls began to wait, so an old deadline finds nothing to end.
        quint64 round = 0;
        QVector<Waiting> waiting;
        bool hasAnswer = false;
        Authorization answer;
        qint64 answeredAt = 0;
        qint64 lastUse = 0;
        /// Refusals to log once the caller's user is known, one per reason.
        QHash<int, QString> unlogged;
    };

    void advance(const QString& name);
    void lookUpUser(const QString& name);
    void startCheck(const QString& name);
    void answered(const QString& name, const Authorization& authorization);
    void expire(const QString& name, quint64 round);
    void refuseWaiting(const QString& name, RefusalLog::Reason reason, const QString& detail);
    void decide(const Waiting& waiting, const Authorization& authorization);
    void logRefusal(const QString& name, RefusalLog::Reason reason, const QString& detail);
    void forgetIdle();

    QDBusConnection m_bus;
    QDBusConnection m_queries;
    QString m_actionId;
    Limits m_limits;
    RefusalLog::Clock m_clock;
    PolkitAuthority* m_authority;
    RefusalLog m_log;
    QHash<QString, Caller> m_callers;
    QHash<qint64, int> m_checksPerUser;
    int m_inFlight = 0;
    QTimer m_sweep;
};

/// The size of a call as the gate bounds it: characters of text plus one per value, counted up
/// to a little past `bound`.
qint64 callSize(const QDBusMessage& call, qint64 bound);

} // namespace korvane::helper
