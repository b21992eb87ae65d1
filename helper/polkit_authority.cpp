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

const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitResult& result)
{
    argument.beginStructure();
    argument >> result.isAuthorized >> result.isChallenge >> result.details;
    argument.endStructure();
    return argument;
}

/// CheckAuthorization's flag that lets polkit ask the caller's agent for a password.
constexpr uint allowUserInteraction = 1;

} // namespace

namespace korvane::helper {

PolkitAuthority::PolkitAuthority(QDBusConnection bus, QObject* parent)
    : QObject(parent), m_bus(std::move(bus))
{
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<PolkitResult>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

void PolkitAuthority::check(const QString& busName, const QString& actionId,
                            std::function<void(const Authorization&)> done)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
                                       QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
                                       QStringLiteral("org.freedesktop.PolicyKit1.Authority"),
                                       QStringLiteral("CheckAuthorization"));
    const PolkitSubject subject{QStringLiteral("system-bus-name"),
                                {{QStringLiteral("name"), busName}}};
    call << QVariant::fromValue(subject) << actionId
         << QVariant::fromValue(QMap<QString, QString>()) << allowUserInteraction << QString();
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, checkTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        const QDBusPendingReply<PolkitResult> reply = *watcher;
        if (reply.isError()) {
            done({false, QStringLiteral("polkit did not answer: %1").arg(reply.error().message())});
            return;
        }
        const PolkitResult result = reply.value();
        if (result.isAuthorized)
            done({true, QString()});
        else if (result.isChallenge)
            done({false, QStringLiteral("an administrator's authentication is needed")});
        else
            done({false, QStringLiteral("polkit does not allow it")});
    });
}

} // namespace korvane::helper
