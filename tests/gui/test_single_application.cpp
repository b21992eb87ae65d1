// The single-application helper between real processes: a later instance finds the first and
// hands it a message over a channel that only the same user can reach.

#include "support/xvfb_display.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace korvane::test;

namespace {

// Every wait on a child process (a line, an exit, a bounded run) gives up after this many
// milliseconds, so a hung probe fails the test instead of stalling it.
const int STEP_LIMIT_MS = 15000;
// How many probes start with one key at the same moment in the race test.
const int SIMULTANEOUS_STARTS = 6;

/// A first instance that keeps running until it is told "quit" or killed.
class FirstInstance
{
public:
    // Passing only the key makes the probe try to become the first instance; stderr is forwarded
    // to the test log while stdout stays readable through nextLine. The start is not awaited here.
    explicit FirstInstance(const QString& key, const QProcessEnvironment& env)
    {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(KORVANE_SINGLE_APPLICATION_PROBE, {key});
    }
    // Kill and then wait, so a probe that already left on "quit" or SIGKILL is only reaped and no
    // child outlives the test.
    ~FirstInstance()
    {
        process.kill();
        process.waitForFinished(STEP_LIMIT_MS);
    }
    /// The next line it prints, or empty after the time limit.
    QString nextLine()
    {
        // Loops because a wait can return with only part of a line buffered; returns empty once no
        // new data arrives within the limit.
        while (!process.canReadLine())
            if (!process.waitForReadyRead(STEP_LIMIT_MS))
                return QString();
        // trimmed drops the newline, so callers compare with the bare text such as "running: no".
        return QString::fromUtf8(process.readLine()).trimmed();
    }
    // Public so tests can read the pid and exit code and wait for the end.
    QProcess process;
};

} // namespace

class TestSingleApplication : public QObject
{
    Q_OBJECT

    QTemporaryDir runtime;
    // Filled once in initTestCase and given to every probe, so all of them share the same runtime
    // directory.
    QProcessEnvironment env;
    int round = 0;

    // The pid and a rising counter make each call's key new, e.g. "korvane-test-4242-3" for the
    // third call in process 4242, so channels from earlier tests cannot answer.
    QString newKey() { return QStringLiteral("korvane-test-%1-%2").arg(::getpid()).arg(++round); }

    // Runs a second probe with a message and returns its whole stdout; "running: yes\nsent: yes\n"
    // means it found the first instance and delivered.
    QString later(const QString& key, const QString& message)
    {
        return QString::fromUtf8(
            runBounded(KORVANE_SINGLE_APPLICATION_PROBE, {key, message}, env, STEP_LIMIT_MS));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(runtime.isValid());
        // Owner-only access on the directory, as a per-user runtime directory has, so the channel
        // is checked under those conditions.
        QVERIFY(QFile::setPermissions(runtime.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        env = QProcessEnvironment::systemEnvironment();
        // The channel is created under this directory, which the test checks against the channel
        // path the first instance prints.
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        // Probes need no display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
    }

    void laterInstanceHandsOverItsMessage_data()
    {
        QTest::addColumn<QString>("message");
        QTest::newRow("plain") << "show";
        QTest::newRow("text beyond Latin") << "Привет, Korvane ✓";
        // A message far longer than the others must arrive whole, not cut at any single read.
        QTest::newRow("long") << QString(100000, QLatin1Char('x'));
    }

    void laterInstanceHandsOverItsMessage()
    {
        QFETCH(QString, message);
        const QString key = newKey();
        FirstInstance first(key, env);
        QCOMPARE(first.nextLine(), QStringLiteral("running: no"));
        // The second line names the channel; section keeps what follows the first ": ".
        const QString channel = first.nextLine().section(": ", 1);
        QCOMPARE(QFileInfo(channel).absolutePath(), runtime.path());

        QCOMPARE(later(key, message), QStringLiteral("running: yes\nsent: yes\n"));
        QCOMPARE(first.nextLine(), "message: " + message);
        // "quit" makes the first instance end by itself, so exit code 0 is checked rather than
        // relying on the destructor's kill.
        QCOMPARE(later(key, "quit"), QStringLiteral("running: yes\nsent: yes\n"));
        QVERIFY(first.process.waitForFinished(STEP_LIMIT_MS));
        QCOMPARE(first.process.exitCode(), 0);
    }

    void channelIsTheUsersAlone()
    {
        const QString key = newKey();
        FirstInstance first(key, env);
        QCOMPARE(first.nextLine(), QStringLiteral("running: no"));
        const QString channel = first.nextLine().section(": ", 1);
        struct stat st;
        // lstat inspects the path itself, so a symlink there would fail the socket check.
        QCOMPARE(::lstat(QFile::encodeName(channel).constData(), &st), 0);
        QVERIFY(S_ISSOCK(st.st_mode));
        QCOMPARE(st.st_uid, ::geteuid());
        // No group or other permission bits may be set.
        QCOMPARE(st.st_mode & (S_IRWXG | S_IRWXO), 0u);
        // Not a network port: nothing of this process listens on TCP.
        QVERIFY(!QString::fromLatin1(runBounded("ss", {"-Hltnp"}, env, STEP_LIMIT_MS))
                     .contains(QStringLiteral("pid=%1,").arg(first.process.processId())));
        // Switching to another uid needs root; QSKIP ends the function here, after the owner
        // checks above have run.
        if (::geteuid() != 0)
            QSKIP("another user's attempt needs root to start it");
        // Another user cannot even connect.
        const QByteArray other =
            runBounded("setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                        KORVANE_SINGLE_APPLICATION_PROBE, "--connect", channel},
                       env, STEP_LIMIT_MS);
        // uid and gid 65534 with no supplementary groups must be refused by the owner-only modes.
        QCOMPARE(other, QByteArray("connected: no\n"));
        // The same user succeeds, so the refusal above comes from permissions, not a broken probe.
        const QByteArray same = runBounded(KORVANE_SINGLE_APPLICATION_PROBE, {"--connect", channel},
                                           env, STEP_LIMIT_MS);
        QCOMPARE(same, QByteArray("connected: yes\n"));
    }

    void killedInstanceLeavesNothingInTheWay()
    {
        const QString key = newKey();
        {
            // The inner scope destroys the killed instance's QProcess before the next start.
            FirstInstance killed(key, env);
            QCOMPARE(killed.nextLine(), QStringLiteral("running: no"));
            ::kill(pid_t(killed.process.processId()), SIGKILL);
            QVERIFY(killed.process.waitForFinished(STEP_LIMIT_MS));
        }
        // Same key: whatever the killed instance left must not make this start think one is
        // running.
        FirstInstance next(key, env);
        QCOMPARE(next.nextLine(), QStringLiteral("running: no"));
        // Skips the channel line so the next read is the message.
        next.nextLine();
        QCOMPARE(later(key, "again"), QStringLiteral("running: yes\nsent: yes\n"));
        QCOMPARE(next.nextLine(), QStringLiteral("message: again"));
    }

    void simultaneousStartsGiveOneFirstInstance()
    {
        const QString key = newKey();
        // unique_ptr because QProcess can be neither copied nor moved; every probe is started
        // before any output is read, so the starts overlap.
        std::vector<std::unique_ptr<FirstInstance>> starts;
        for (int i = 0; i < SIMULTANEOUS_STARTS; ++i)
            starts.push_back(std::make_unique<FirstInstance>(key, env));
        int firstInstances = 0;
        for (const auto& start : starts) {
            const QString line = start->nextLine();
            QVERIFY2(line == "running: no" || line == "running: yes", qPrintable(line));
            // Exactly one probe may report itself first; the others must find it.
            firstInstances += line == "running: no";
        }
        QCOMPARE(firstInstances, 1);
    }

    void endedInstanceLeavesNoChannel()
    {
        const QString key = newKey();
        FirstInstance first(key, env);
        QCOMPARE(first.nextLine(), QStringLiteral("running: no"));
        const QString channel = first.nextLine().section(": ", 1);
        QVERIFY(QFile::exists(channel));
        QCOMPARE(later(key, "quit"), QStringLiteral("running: yes\nsent: yes\n"));
        QVERIFY(first.process.waitForFinished(STEP_LIMIT_MS));
        // A normal exit removes the channel file.
        QVERIFY(!QFile::exists(channel));
        // The next start is a first instance again.
        FirstInstance next(key, env);
        QCOMPARE(next.nextLine(), QStringLiteral("running: no"));
    }
};

QTEST_GUILESS_MAIN(TestSingleApplication)
#include "test_single_application.moc"
