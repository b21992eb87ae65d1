/*
 * Asks polkit over D-Bus whether a caller may take an action, without blocking the helper. check
 * builds a CheckAuthorization call whose subject is the caller's bus name and sends it
 * asynchronously. It keeps the call's watcher in m_pending under a fresh id and, when the answer
 * comes, drops the watcher and hands done the verdict. cancel takes the watcher out first and
 * disconnects it, so done is never called, then sends CancelCheckAuthorization naming the same
 * check. The constructor registers the marshalled types, which must happen before any call is
 * built or answered.
 */
#include "polkit_authority.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>
#include <QVariantMap>

namespace {

/// polkit's subject (sa{sv}): here always a "system-bus-name".
struct PolkitSubject
{
    QString kind;
    QVariantMap details;
};

/// polkit's authorization result (bba{ss}).
struct PolkitResult
{
    bool isAuthorized = false;
    bool isChallenge = false;
    QMap<QString, QString> details;
};

} // namespace

Q_DECLARE_METATYPE(PolkitSubject)
Q_DECLARE_METATYPE(PolkitResult)

namespace {

// Written as a D-Bus structure, kind before details, in the order of polkit's sa{sv} signature.
QDBusArgument& operator<<(QDBusArgument& argument, const PolkitSubject& subject)
{
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitSubject& subject)
{
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const PolkitResult& result)
{
    argument.beginStructure();
    argument << result.isAuthorized << result.isChallenge << result.details;
    argument.endStructure();
    return argument;
}

// Read in the order of the bba{ss} reply: authorized, challenge, then the details map.
const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitResult& result)
{
    argument.beginStructure();
    argument >> result.isAuthorized >> result.isChallenge >> result.details;
    argument.endStructure();
    return argument;
}

/// CheckAuthorization's flag that lets polkit ask the caller's agent for a password.
constexpr uint allowUserInteraction = 1;

QDBusMessage authorityCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
                                          QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                          QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                          method);
}

/// polkit names a check by a text unique among this connection's checks.
QString cancellationId(quint64 id)
{
    // Built from the check's id alone, so cancel can name the check it started without storing the
    // text; id 3 gives korvane-check-3.
    return QStringLiteral("korvane-check-%1").arg(id);
}

korvane::helper::Authorization verdict(const QDBusPendingReply<PolkitResult>& reply)
{
    // An error or timeout sets answered to false, so the caller does not keep it as polkit's no.
    if (reply.isError())
        return {false, false,
                QStringLiteral("polkit did not answer: %1").arg(reply.error().message())};
    const PolkitResult result = reply.value();
    if (result.isAuthorized)
        return {true, true, QString()};
    // polkit wanted authentication that it did not get: still a refusal, but a real answer.
    if (result.isChallenge)
        return {false, true, QStringLiteral("an administrator's authentication is needed")};
    return {false, true, QStringLiteral("polkit does not allow it")};
}

} // namespace

namespace korvane::helper {

PolkitAuthority::PolkitAuthority(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus))
{
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitResult>();
    // Needed both for the details inside PolkitResult and for the empty a{ss} details argument of
    // the call.
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

quint64 PolkitAuthority::check(const QString& busName, const QString& actionId, int timeoutMs,
                               std::function<void(const Authorization&)> done)
{
    // Pre-increment, so the first id is 1.
    const quint64 id = ++m_lastId;
    QDBusMessage call = authorityCall(QStringLiteral("CheckAuthorization"));
    const PolkitSubject subject{QStringLiteral("system-bus-name"),
                                {{QStringLiteral("name"), busName}}};
    // Arguments in CheckAuthorization's order: subject, action id, details (empty), flags,
    // cancellation id.
    call << QVariant::fromValue(subject) << actionId
         << QVariant::fromValue(QMap<QString, QString>()) << allowUserInteraction
         << cancellationId(id);
    // Parented to this object, so a watcher whose answer never comes still goes with it.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, timeoutMs), this);
    m_pending.insert(id, watcher);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, id, watcher, done = std::move(done)] {
                // Removed before done runs, so a later cancel of this id finds nothing and sends
                // no cancellation.
                m_pending.remove(id);
                // Deferred deletion, since the watcher is still emitting the signal this lambda
                // serves.
                watcher->deleteLater();
                done(verdict(*watcher));
            });
    return id;
}

void PolkitAuthority::cancel(quint64 id)
{
    QDBusPendingCallWatcher* watcher = m_pending.take(id);
    if (!watcher)
        return;
    // Disconnected before deletion so an answer already queued cannot still reach done.
    watcher->disconnect(this);
    watcher->deleteLater();
    QDBusMessage call = authorityCall(QStringLiteral("CancelCheckAuthorization"));
    call << cancellationId(id);
    // Its answer says nothing the helper acts on; it is not awaited.
    m_bus.send(call);
}

} // namespace korvane::helper
