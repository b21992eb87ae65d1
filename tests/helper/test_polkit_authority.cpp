// The helper's questions to polkit, against a scripted authority on a private bus of the test's
// own: what is asked for whom, how each answer reads, and that a withdrawn check is withdrawn
// at polkit too and never answered.

#include "polkit_authority.h"
#include "support/private_bus.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QSignalSpy>
#include <QtTest>

#include <optional>

using korvane::helper::Authorization;
using korvane::helper::PolkitAuthority;

namespace {

// One bound for both sides: it is the timeout handed to the helper in most checks and the limit on
// every wait of the test's own, so a verdict that has not come by then counts as none.
constexpr int ANSWER_LIMIT_MS = 5000;
// Two named connections to the same private bus: this one takes polkit's well-known name, and the
// other stands for the helper. Either can be fetched again later by its name alone.
const char AUTHORITY_CONNECTION[] = "scripted-polkit";
const char HELPER_CONNECTION[] = "helper-side";
// Sent as the second argument of every check; read() takes it back, so a test can compare what was
// asked for.
const QString action = QStringLiteral("com.korvane.helper.control");

/// polkit's authority as a row scripts it: it answers CheckAuthorization with a result, an
/// error, or holds it unanswered; it notes every check and every withdrawal.
class ScriptedAuthority : public QDBusVirtualObject
{
public:
    // Decides how the next CheckAuthorization is met. The first three get a reply carrying a
    // result, Error gets an error reply, and Hold gets no reply at all.
    enum class Answer
    {
        Authorized,
        Denied,
        Challenge,
        Error,
        Hold,
    };

    // The fields of one CheckAuthorization call, taken by argument position: subject at 0, action
    // at 1, flags at 3 and cancellation id at 4. Position 2 is not read.
    struct Check
    {
        QString subjectKind;
        QString busName;
        QString actionId;
        uint flags = 0;
        QString cancellationId;
    };

    // Authorized unless a test says otherwise; init() sets it back before every test and row.
    Answer answer = Answer::Authorized;
    // One entry per CheckAuthorization in arrival order, recorded even for held calls, so a test
    // can read a held call's cancellation id.
    QVector<Check> checks;
    QStringList cancelled;
    // The held calls themselves, kept so that a test can send their replies later from the
    // authority's connection.
    QVector<QDBusMessage> held;

    // No introspection data is offered; only the members handled below are answered.
    QString introspect(const QString&) const override { return QString(); }

    // Returns false for any member other than the two it knows, which leaves the call unhandled.
    // It returns true once a reply has been sent or the call has been held. A withdrawal records
    // its first argument and gets an empty reply.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == QLatin1String("CancelCheckAuthorization")) {
            cancelled << message.arguments().value(0).toString();
            connection.send(message.createReply());
            return true;
        }
        if (message.member() != QLatin1String("CheckAuthorization"))
            return false;
        checks << read(message);
        switch (answer) {
        case Answer::Authorized:
        case Answer::Denied:
        case Answer::Challenge:
            // result() builds the reply body. For example, Denied gives (false, false, {}) and
            // Challenge gives (false, true, {}).
            connection.send(message.createReply(result(answer)));
            break;
        case Answer::Error:
            connection.send(message.createErrorReply(
                QStringLiteral("org.freedesktop.PolicyKit1.Error.Failed"), QStringLiteral("no")));
            break;
        case Answer::Hold:
            // Never answered: the caller's own timeout, or its withdrawal, ends the check.
            held << message;
            break;
        }
        return true;
    }

private:
    // The subject is a structure of a kind string and a details map, and the caller's bus name
    // sits under "name" in that map. QList::value returns a default QVariant for a missing
    // position, so a short call gives empty strings and 0 flags.
    static Check read(const QDBusMessage& message)
    {
        Check check;
        const QDBusArgument subject = message.arguments().value(0).value<QDBusArgument>();
        QVariantMap details;
        subject.beginStructure();
        subject >> check.subjectKind >> details;
        subject.endStructure();
        check.busName = details.value(QStringLiteral("name")).toString();
        check.actionId = message.arguments().value(1).toString();
        check.flags = message.arguments().value(3).toUInt();
        check.cancellationId = message.arguments().value(4).toString();
        return check;
    }

    // Mirrors polkit's (bba{ss}) result. is_authorized is true only for Authorized, and
    // is_challenge is true only for Challenge, so a challenge never reads as granted. The details
    // map is left empty.
    static QVariant result(Answer answer)
    {
        QDBusArgument argument;
        argument.beginStructure();
        argument << (answer == Answer::Authorized) << (answer == Answer::Challenge)
                 << QMap<QString, QString>();
        argument.endStructure();
        return QVariant::fromValue(argument);
    }
};

} // namespace

// One private dbus-daemon serves the whole run. m_authority is a member so that it outlives its
// registration, which cleanupTestCase removes before disconnecting.
class TestPolkitAuthority : public QObject
{
    Q_OBJECT

    korvane::test::PrivateBus m_busDaemon;
    QString m_address;
    ScriptedAuthority m_authority;

    // Each test builds a fresh PolkitAuthority on this connection, so no pending check carries
    // over between tests.
    QDBusConnection helperSide() { return QDBusConnection(QLatin1String(HELPER_CONNECTION)); }

    /// Runs one check of the helper's side and waits for its verdict; none when it never came.
    std::optional<Authorization> verdictOf(PolkitAuthority& authority, int timeoutMs)
    {
        std::optional<Authorization> verdict;
        QEventLoop loop;
        // ":1.42" is the caller whose authorization is asked. The callback stores the verdict and
        // ends the loop.
        authority.check(QStringLiteral(":1.42"), action, timeoutMs, [&](const Authorization& a) {
            verdict = a;
            loop.quit();
        });
        // The loop's own limit: if the callback never runs, the loop still quits and verdict stays
        // empty. Parented to the loop, the timer is dropped along with it.
        QTimer::singleShot(ANSWER_LIMIT_MS, &loop, &QEventLoop::quit);
        loop.exec();
        return verdict;
    }

private slots:
    // The object is registered at the authority path before the well-known name is taken, so the
    // name is never owned without a handler behind it. The helper's connection opens last. The
    // test is skipped when no dbus-daemon can be started.
    void initTestCase()
    {
        m_address = m_busDaemon.start();
        if (!m_busDaemon.started())
            QSKIP("dbus-daemon is not installed (package dbus-daemon)");
        QVERIFY(!m_address.isEmpty());
        QDBusConnection polkit = QDBusConnection::connectToBus(m_address, AUTHORITY_CONNECTION);
        QVERIFY(polkit.registerVirtualObject(
            QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), &m_authority));
        QVERIFY(polkit.registerService(QStringLiteral("org.freedesktop.PolicyKit1")));
        QVERIFY(QDBusConnection::connectToBus(m_address, HELPER_CONNECTION).isConnected());
    }

    // Reset between tests and rows so that counts such as checks.size() == 1 see only the current
    // run.
    void init()
    {
        m_authority.answer = ScriptedAuthority::Answer::Authorized;
        m_authority.checks.clear();
        m_authority.cancelled.clear();
        m_authority.held.clear();
    }

    // The helper's side goes first, then the authority's object and name, and the daemon is
    // stopped last.
    void cleanupTestCase()
    {
        QDBusConnection::disconnectFromBus(HELPER_CONNECTION);
        QDBusConnection(QLatin1String(AUTHORITY_CONNECTION))
            .unregisterObject(QStringLiteral("/org/freedesktop/PolicyKit1/Authority"));
        QDBusConnection::disconnectFromBus(AUTHORITY_CONNECTION);
        m_busDaemon.stop();
    }

    void eachAnswerReadsAsItShould_data()
    {
        using Answer = ScriptedAuthority::Answer;
        // The answer travels as an int because the enum is not a registered metatype; the test
        // casts it back.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("granted");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("reason");
        QTest::newRow("authorized") << int(Answer::Authorized) << true << true << QString();
        QTest::newRow("denied") << int(Answer::Denied) << false << true
                                << QStringLiteral("polkit does not allow it");
        QTest::newRow("an administrator's password was not given")
            << int(Answer::Challenge) << false << true
            << QStringLiteral("an administrator's authentication is needed");
        // No answer of polkit's says nothing about the caller: the gate does not keep it.
        QTest::newRow("polkit failed")
            << int(Answer::Error) << false << false << QStringLiteral("polkit did not answer: no");
    }

    void eachAnswerReadsAsItShould()
    {
        QFETCH(int, answer);
        m_authority.answer = ScriptedAuthority::Answer(answer);
        PolkitAuthority authority(helperSide());
        const std::optional<Authorization> verdict = verdictOf(authority, ANSWER_LIMIT_MS);
        QVERIFY(verdict.has_value());
        QTEST(verdict->granted, "granted");
        QTEST(verdict->answered, "answered");
        QTEST(verdict->reason, "reason");
        // Asked for the caller by its unique bus name, with a password prompt allowed.
        QCOMPARE(m_authority.checks.size(), 1);
        const ScriptedAuthority::Check& check = m_authority.checks.first();
        QCOMPARE(check.subjectKind, QStringLiteral("system-bus-name"));
        QCOMPARE(check.busName, QStringLiteral(":1.42"));
        QCOMPARE(check.actionId, action);
        // The check's cancellation id must not be empty, so that a withdrawal can name this check
        // at polkit.
        QCOMPARE(check.flags, 1u);
        QVERIFY(!check.cancellationId.isEmpty());
    }

    void noAnswerInTimeIsNoYes()
    {
        // Held with a helper timeout of 50 ms, far below the loop's 5000 ms limit. So a verdict
        // that has a value shows the helper ended the check itself, and answered == false marks it
        // as no answer.
        m_authority.answer = ScriptedAuthority::Answer::Hold;
        PolkitAuthority authority(helperSide());
        // The call's own bound ends the wait: it is the code under test, not a pause.
        const std::optional<Authorization> verdict = verdictOf(authority, 50);
        QVERIFY(verdict.has_value());
        QVERIFY(!verdict->granted);
        QVERIFY(!verdict->answered);
        QVERIFY(verdict->reason.startsWith(QLatin1String("polkit did not answer")));
    }

    void aWithdrawnCheckIsWithdrawnAtPolkitAndNeverAnswered()
    {
        m_authority.answer = ScriptedAuthority::Answer::Hold;
        PolkitAuthority authority(helperSide());
        int answers = 0;
        // check() returns a handle at once; the call to polkit is asynchronous, hence the wait on
        // held.size() below.
        const quint64 first = authority.check(QStringLiteral(":1.7"), action, ANSWER_LIMIT_MS,
                                              [&](const Authorization&) { ++answers; });
        const quint64 second = authority.check(QStringLiteral(":1.8"), action, ANSWER_LIMIT_MS,
                                               [&](const Authorization&) { ++answers; });
        QVERIFY(first != second);
        QTRY_COMPARE_WITH_TIMEOUT(m_authority.held.size(), 2, ANSWER_LIMIT_MS);
        const QStringList ids{m_authority.checks.at(0).cancellationId,
                              m_authority.checks.at(1).cancellationId};
        QVERIFY(ids.at(0) != ids.at(1));
        authority.cancel(first);
        // Once only, and an unknown id is nothing to withdraw.
        authority.cancel(first);
        // first + second + 100 is greater than both handles, so it names neither check.
        authority.cancel(first + second + 100);
        // Exactly one id may arrive, the first check's: repeating the cancel and the unknown
        // handle must send nothing.
        QTRY_COMPARE_WITH_TIMEOUT(m_authority.cancelled, QStringList{ids.at(0)}, ANSWER_LIMIT_MS);
        // polkit answers both after all: only the one still wanted is heard.
        for (const QDBusMessage& call : qAsConst(m_authority.held)) {
            QDBusArgument result;
            result.beginStructure();
            result << true << false << QMap<QString, QString>();
            result.endStructure();
            // Both replies grant, sent from polkit's own connection just as a late answer would
            // be.
            QDBusConnection(QLatin1String(AUTHORITY_CONNECTION))
                .send(call.createReply(QVariant::fromValue(result)));
        }
        // Waiting for one answer shows the check that was not withdrawn still gets its verdict.
        QTRY_COMPARE_WITH_TIMEOUT(answers, 1, ANSWER_LIMIT_MS);
        // A round trip to the bus: the other reply had its chance to arrive too.
        QVERIFY(helperSide()
                    .call(QDBusMessage::createMethodCall("org.freedesktop.DBus",
                                                         "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus", "GetId"))
                    .type() == QDBusMessage::ReplyMessage);
        // Lets the helper's connection deliver any reply still queued before the final count.
        QCoreApplication::processEvents();
        QCOMPARE(answers, 1);
    }
};

QTEST_GUILESS_MAIN(TestPolkitAuthority)
#include "test_polkit_authority.moc"
