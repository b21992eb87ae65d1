/*
 * Authorizes bus calls per caller. admit bounds a call's size, then either reuses a recent polkit
 * answer or queues the call. advance takes each caller through a lookup of its Unix user on the
 * bus and then through a polkit check, and both run on the queries connection. answered and expire
 * both empty a caller's queue: the first acts on or refuses each call, the second refuses all of
 * them once the round's deadline passes. m_inFlight and m_checksPerUser count requests across
 * callers, are raised around each lookup and check and lowered when they end. Refusals are logged
 * by uid, held until the uid is known, and forgetIdle drops idle callers.
 */
#include "caller_gate.h"

#include "helper_log.h"
#include "os/helper/helper_protocol.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace korvane::helper {

namespace {

using Reason = RefusalLog::Reason;

// Declared ahead because valueSize and argumentSize call each other for nested values.
qint64 valueSize(const QVariant& value, qint64 bound);

qint64 argumentSize(const QDBusArgument& argument, qint64 bound)
{
    // The container counts 1. walk adds each element's size only while the total is within bound,
    // so reading stops soon after the bound is passed, overshooting by at most one element.
    qint64 size = 1;
    const auto walk = [&] {
        // Stopping at UnknownType matters because argumentSize does not advance past such a value,
        // and the loop would otherwise never end.
        while (!argument.atEnd() && size <= bound &&
               argument.currentType() != QDBusArgument::UnknownType)
            size += argumentSize(argument, bound - size);
    };
    switch (argument.currentType()) {
    case QDBusArgument::BasicType:
    case QDBusArgument::VariantType:
        // Basic and variant values are read out as a QVariant, and valueSize sizes them, recursing
        // when the value is itself a container.
        return valueSize(argument.asVariant(), bound);
    case QDBusArgument::ArrayType:
        argument.beginArray();
        walk();
        argument.endArray();
        return size;
    case QDBusArgument::StructureType:
        argument.beginStructure();
        walk();
        argument.endStructure();
        return size;
    case QDBusArgument::MapType:
        argument.beginMap();
        // Each entry's key and value are walked as one unit, and the bound is checked between
        // entries.
        while (!argument.atEnd() && size <= bound) {
            argument.beginMapEntry();
            walk();
            argument.endMapEntry();
        }
        argument.endMap();
        return size;
    case QDBusArgument::MapEntryType:
    case QDBusArgument::UnknownType:
        break;
    }
    return size;
}

qint64 valueSize(const QVariant& value, qint64 bound)
{
    // Nested containers arrive as a QDBusArgument and are walked element by element.
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return argumentSize(value.value<QDBusArgument>(), bound);
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        return 1 + valueSize(value.value<QDBusVariant>().variant(), bound);
    switch (value.userType()) {
    case QMetaType::QString:
        // Example: "abc" counts 4, and the list {"ab", "c"} counts 1 + 3 + 2 = 6.
        return 1 + value.toString().size();
    case QMetaType::QByteArray:
        return 1 + value.toByteArray().size();
    case QMetaType::QStringList: {
        qint64 size = 1;
        const QStringList texts = value.toStringList();
        for (auto text = texts.begin(); text != texts.end() && size <= bound; ++text)
            size += 1 + text->size();
        return size;
    }
    default:
        // Every other basic value, such as a number or a boolean, counts 1.
        return 1;
    }
}

QString errorName(Reason reason)
{
    switch (reason) {
    case Reason::NotAuthorized:
    // A deadline or an unknown user is reported with the same error name as a denial.
    case Reason::NoAnswer:
        return error::NotAuthorized;
    case Reason::TooLarge:
    case Reason::Argument:
        return error::InvalidArgument;
    case Reason::TooMany:
        return error::LimitsExceeded;
    case Reason::Busy:
        return error::Busy;
    }
    // Reached only for a value outside the listed reasons.
    return error::Failed;
}

QString errorMessage(Reason reason, const QString& act, const QString& detail)
{
    switch (reason) {
    case Reason::NotAuthorized:
    case Reason::NoAnswer:
        // Example: "Not authorized to control the VPN tunnel: polkit did not answer in time". The
        // other reasons pass the detail unchanged.
        return QStringLiteral("Not authorized to %1: %2").arg(act, detail);
    case Reason::TooLarge:
    case Reason::TooMany:
    case Reason::Busy:
    case Reason::Argument:
        break;
    }
    return detail;
}

} // namespace

qint64 callSize(const QDBusMessage& call, qint64 bound)
{
    qint64 size = 0;
    const QVariantList arguments = call.arguments();
    for (const QVariant& argument : arguments) {
        // Each argument gets only the budget that is left. Example: with bound 10, a first string
        // of 20 characters brings the size to 21, and no further argument is read.
        if (size > bound)
            break;
        size += valueSize(argument, bound - size);
    }
    return size;
}

CallerGate::CallerGate(QDBusConnection callers, QDBusConnection queries, QString actionId,
                       Limits limits, RefusalLog::Clock clock, QObject* parent)
    : QObject(parent), m_bus(std::move(callers)), m_queries(std::move(queries)),
      m_actionId(std::move(actionId)), m_limits(limits), m_clock(clock),
      m_authority(new PolkitAuthority(m_queries, this)), m_log(std::move(clock))
{
    // With the sweep running every answerKeptMs, an idle caller is dropped between one and two
    // periods after its last use.
    m_sweep.setInterval(m_limits.answerKeptMs);
    connect(&m_sweep, &QTimer::timeout, this, &CallerGate::forgetIdle);
}

void CallerGate::admit(const QDBusMessage& call, Act act)
{
    const QString name = call.service();
    // An oversized call is refused before it is queued or causes any polkit request.
    if (callSize(call, m_limits.callSize) > m_limits.callSize) {
        refuse(call, Reason::TooLarge,
               QStringLiteral("The call is larger than the helper takes; nothing was changed"));
        return;
    }
    // The caller's entry is created on its first call.
    Caller& caller = m_callers[name];
    const qint64 now = m_clock();
    caller.lastUse = now;
    if (!m_sweep.isActive())
        m_sweep.start();
    // A kept answer is used only when nothing is queued, so a new call cannot overtake earlier
    // ones. A kept denial is applied as well, and decide refuses the call.
    if (caller.waiting.isEmpty() && caller.hasAnswer &&
        now - caller.answeredAt < m_limits.answerKeptMs) {
        decide({call, std::move(act)}, caller.answer);
        return;
    }
    // With the default limits, the 17th call waiting at once is refused.
    if (caller.waiting.size() >= m_limits.waitingPerCaller) {
        refuse(call, Reason::TooMany,
               QStringLiteral("Too many calls are waiting for their authorization"));
        return;
    }
    // Only the first waiting call starts a round and its deadline, and later calls share it.
    // Raising the round makes the timers of earlier rounds find nothing to end in expire.
    if (caller.waiting.isEmpty()) {
        const quint64 round = ++caller.round;
        QTimer::singleShot(m_limits.authorizationMs, this,
                           [this, name, round] { expire(name, round); });
    }
    caller.waiting.append({call, std::move(act)});
    // advance does nothing while a check is already running. That check's answer settles this call
    // too.
    advance(name);
}

void CallerGate::refuse(const QDBusMessage& call, Reason reason, const QString& detail,
                        const QDBusMessage& answer)
{
    // A caller-supplied error reply is sent as given. Otherwise the error is built from the
    // reason. A call that wants no reply is still logged.
    if (call.isReplyRequired())
        m_bus.send(answer.type() == QDBusMessage::ErrorMessage
                       ? answer
                       : call.createErrorReply(errorName(reason),
                                               errorMessage(reason, m_limits.act, detail)));
    logRefusal(call.service(), reason, detail);
}

void CallerGate::advance(const QString& name)
{
    const auto caller = m_callers.find(name);
    // A nonzero check means a polkit check is running, so at most one runs per caller.
    if (caller == m_callers.end() || caller->waiting.isEmpty() || caller->check != 0)
        return;
    // The order matters: a caller whose user the bus could not name is refused, one not yet looked
    // up is looked up, and only a known uid leads to a polkit check.
    if (caller->unknown)
        refuseWaiting(name, Reason::NoAnswer, QStringLiteral("the caller's user is not known"));
    else if (caller->uid < 0)
        lookUpUser(name);
    else
        startCheck(name);
}

void CallerGate::lookUpUser(const QString& name)
{
    Caller& caller = m_callers[name];
    // One lookup at a time per caller. Its completion calls advance, which serves every call
    // waiting by then.
    if (caller.lookingUp)
        return;
    if (m_inFlight >= m_limits.requestsInFlight) {
        refuseWaiting(name, Reason::TooMany,
                      QStringLiteral("Too many authorizations are in progress"));
        return;
    }
    caller.lookingUp = true;
    ++m_inFlight;
    QDBusMessage query = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
    query << name;
    auto* watcher =
        new QDBusPendingCallWatcher(m_queries.asyncCall(query, m_limits.authorizationMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, name, watcher] {
        // deleteLater, because the watcher is still emitting the signal being handled.
        watcher->deleteLater();
        --m_inFlight;
        const auto caller = m_callers.find(name);
        if (caller == m_callers.end())
            return;
        caller->lookingUp = false;
        // An error: the caller left, or the bus could not say. Nobody to act for.
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError())
            caller->unknown = true;
        else
            caller->uid = reply.value();
        // Refusals held while the uid was unknown are logged now. logRefusal logs them by uid, or
        // by the caller's name when the lookup failed.
        const QHash<int, QString> unlogged = std::exchange(caller->unlogged, {});
        for (auto it = unlogged.begin(); it != unlogged.end(); ++it)
            logRefusal(name, Reason(it.key()), it.value());
        // Either starts the polkit check or refuses the waiting calls of an unknown caller.
        advance(name);
    });
}

void CallerGate::startCheck(const QString& name)
{
    Caller& caller = m_callers[name];
    // operator[] creates a zero count. It is removed again when the check is refused, so the hash
    // keeps no empty entries.
    int& checks = m_checksPerUser[caller.uid];
    if (checks >= m_limits.checksPerUser || m_inFlight >= m_limits.requestsInFlight) {
        if (checks == 0)
            m_checksPerUser.remove(caller.uid);
        refuseWaiting(name, Reason::TooMany,
                      QStringLiteral("Too many authorizations are in progress"));
        return;
    }
    ++checks;
    ++m_inFlight;
    // Past the gate's own deadline: the gate withdraws the check first.
    constexpr int CHECK_SLACK_MS = 2000;
    caller.check = m_authority->check(
        name, m_actionId, m_limits.authorizationMs + CHECK_SLACK_MS,
        [this, name](const Authorization& authorization) { answered(name, authorization); });
}

void CallerGate::answered(const QString& name, const Authorization& authorization)
{
    const auto caller = m_callers.find(name);
    if (caller == m_callers.end())
        return;
    --m_inFlight;
    // The counters are released once per check, here or in expire, whichever runs first.
    if (--m_checksPerUser[caller->uid] <= 0)
        m_checksPerUser.remove(caller->uid);
    caller->check = 0;
    // Only an answered result is kept. After a timeout or a failure the next call asks polkit
    // again.
    if (authorization.answered) {
        caller->hasAnswer = true;
        caller->answer = authorization;
        caller->answeredAt = m_clock();
    }
    // The queue is emptied before any act runs, so an act that leads to another admit for this
    // caller starts a new round instead of changing the list being walked.
    const QVector<Waiting> waiting = std::exchange(caller->waiting, {});
    for (const Waiting& w : waiting)
        decide(w, authorization);
}

void CallerGate::expire(const QString& name, quint64 round)
{
    const auto caller = m_callers.find(name);
    // A deadline from an earlier round, or one whose calls have all been settled, does nothing.
    if (caller == m_callers.end() || caller->round != round || caller->waiting.isEmpty())
        return;
    if (caller->check != 0) {
        // The check id is zeroed and its counters released here, so answered, finding the caller
        // without a check, is not the one that releases them.
        m_authority->cancel(std::exchange(caller->check, 0));
        --m_inFlight;
        if (--m_checksPerUser[caller->uid] <= 0)
            m_checksPerUser.remove(caller->uid);
    }
    refuseWaiting(name, Reason::NoAnswer, QStringLiteral("polkit did not answer in time"));
}

void CallerGate::refuseWaiting(const QString& name, Reason reason, const QString& detail)
{
    // The queue is taken before anything is refused, so refuse and logRefusal cannot change the
    // list being walked.
    const QVector<Waiting> waiting = std::exchange(m_callers[name].waiting, {});
    for (const Waiting& w : waiting)
        refuse(w.call, reason, detail);
}

void CallerGate::decide(const Waiting& waiting, const Authorization& authorization)
{
    // An authorization that polkit never answered is refused as NoAnswer, not as a denial.
    if (authorization.granted)
        waiting.act(waiting.call);
    else
        refuse(waiting.call, authorization.answered ? Reason::NotAuthorized : Reason::NoAnswer,
               authorization.reason);
}

void CallerGate::logRefusal(const QString& name, Reason reason, const QString& detail)
{
    Caller& caller = m_callers[name];
    if (caller.uid >= 0) {
        m_log.note(QStringLiteral("uid %1").arg(caller.uid), reason, detail);
        return;
    }
    // Told once the caller's user is known; a caller the bus cannot name is told by its name.
    caller.unlogged.insert(int(reason), detail);
    if (!m_sweep.isActive())
        m_sweep.start();
    // A lookup starts only if there is room among the requests in flight. Otherwise the refusal is
    // logged by name below at once.
    if (!caller.lookingUp && !caller.unknown && m_inFlight < m_limits.requestsInFlight)
        lookUpUser(name);
    // When no lookup is running, nothing will log the held refusals later, so they are written now
    // by the caller's name.
    if (!caller.lookingUp) {
        for (auto it = caller.unlogged.begin(); it != caller.unlogged.end(); ++it)
            m_log.note(name, Reason(it.key()), it.value());
        caller.unlogged.clear();
    }
}

void CallerGate::forgetIdle()
{
    const qint64 now = m_clock();
    for (auto it = m_callers.begin(); it != m_callers.end();) {
        // A caller with queued calls, a running lookup or a running check is kept, however old its
        // last use.
        const bool idle = it->waiting.isEmpty() && !it->lookingUp && it->check == 0 &&
                          now - it->lastUse >= m_limits.answerKeptMs;
        if (idle)
            it = m_callers.erase(it);
        else
            ++it;
    }
    // Stops the sweep when no caller is left. admit and logRefusal start it again.
    if (m_callers.isEmpty())
        m_sweep.stop();
}

} // namespace korvane::helper
