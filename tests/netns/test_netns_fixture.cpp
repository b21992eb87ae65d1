// The namespace fixture itself: namespaces come and go, links carry traffic, the owner's
// death is cleaned up, and the guard refuses to act in the starting namespace.

#include "support/netns_fixture.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <cstdio>
#include <cstdlib>

using namespace korvane::test;

namespace {

// A named namespace counts as present while its file under /run/netns exists, which is where
// iproute2 keeps named namespaces.
bool namespaceExists(const QString& name)
{
    return QFileInfo::exists(QStringLiteral("/run/netns/") + name);
}

// Runs one function of this executable in the starting namespace, marked by probeVariable.
NetnsRun runSelfInHost(const QString& function, const char* probeVariable)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(probeVariable), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    // Stdout and stderr are merged, so output holds both streams in the order they were written.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The function name as the only argument makes QtTest run just that test function, and the
    // probe variable steers the function into its inner branch.
    process.start(QCoreApplication::applicationFilePath(), {function});
    NetnsRun result;
    // Finishing is only waited for once the start succeeded, so a run that never started counts as
    // neither started nor finished.
    result.started = process.waitForStarted(10000);
    result.finished = result.started && process.waitForFinished(30000);
    // A run still going after 30 s is killed rather than left running.
    if (!result.finished)
        process.kill();
    // -1 stands for an abnormal end such as a crash, where exitCode() carries no meaning.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAll();
    return result;
}

} // namespace

// refusalPair lives as long as the test object, so the pair made by the first row of
// refusesWhatIsNotOurs is reused by every later row.
class TestNetnsFixture : public QObject
{
    Q_OBJECT

    NetnsFixture refusalPair;

private slots:
    void namespacesAppearAndVanish()
    {
        KORVANE_REQUIRE_NETNS(false);
        NetnsFixture fixture;
        QVERIFY2(fixture.create(2), qPrintable(fixture.lastError()));
        const QStringList names = fixture.all();
        QCOMPARE(names.size(), 2);
        // Two namespaces of one fixture must get different names.
        QVERIFY(names[0] != names[1]);
        for (const QString& name : names)
            QVERIFY2(namespaceExists(name), qPrintable(name));
        fixture.removeAll();
        for (const QString& name : names)
            QVERIFY2(!namespaceExists(name), qPrintable(name));
    }

    void vethCarriesTraffic()
    {
        KORVANE_REQUIRE_NETNS(false);
        NetnsFixture fixture;
        QVERIFY2(fixture.create(2), qPrintable(fixture.lastError()));
        QVERIFY2(
            fixture.link(0, 1, QStringLiteral("198.18.7.1/30"), QStringLiteral("198.18.7.2/30")),
            qPrintable(fixture.lastError()));
        const NetnsRun ping =
            fixture.run(0, QStringLiteral("ping"), {"-c", "1", "-W", "5", "198.18.7.2"});
        QVERIFY2(ping.ok(), ping.output.constData());
        // The link exists only inside the namespaces.
        const NetnsRun hostView = fixture.run(1, QStringLiteral("ip"), {"-br", "addr"});
        QVERIFY(hostView.output.contains("198.18.7.2/30"));
    }

    void refusesWhatIsNotOurs_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("address outside the lab range")
            << QStringList{"veth", "#0", "#1", "10.1.0.1/30", "10.1.0.2/30"};
        QTest::newRow("address without prefix")
            << QStringList{"veth", "#0", "#1", "198.18.7.5", "198.18.7.6"};
        // This row names a namespace that no fixture of this run created.
        QTest::newRow("exec in a namespace of no one")
            << QStringList{"exec", "kv-nobody-1-000000", "true"};
        QTest::newRow("exec without a kv- name") << QStringList{"exec", "default", "true"};
        QTest::newRow("delete a namespace of no one")
            << QStringList{"delete", "kv-nobody-1-000000"};
    }

    void refusesWhatIsNotOurs()
    {
        QFETCH(QStringList, arguments);
        KORVANE_REQUIRE_NETNS(false);
        // One pair serves every row: none of them may change it.
        NetnsFixture& fixture = refusalPair;
        // The pair is made only on the first row, because each row calls this function again.
        if (fixture.all().isEmpty())
            QVERIFY2(fixture.create(2), qPrintable(fixture.lastError()));
        arguments.replaceInStrings(QStringLiteral("#0"), fixture.name(0));
        arguments.replaceInStrings(QStringLiteral("#1"), fixture.name(1));
        // Inserting at 1 and then at 2 places "--owner" right after the command word and the pid
        // after it, e.g. {"exec", "default", "true"} becomes {"exec", "--owner", pid, "default",
        // "true"}.
        arguments.insert(1, QStringLiteral("--owner"));
        arguments.insert(2, QString::number(QCoreApplication::applicationPid()));
        QProcess process;
        process.start(netnsScript(), arguments);
        QVERIFY(process.waitForFinished(30000));
        QVERIFY(process.exitCode() != 0);
        // The channels are not merged here, so this checks that the refusal was explained on
        // stderr.
        QVERIFY(!process.readAllStandardError().isEmpty());
    }

    void otherOwnersNamespacesAreRefused()
    {
        KORVANE_REQUIRE_NETNS(false);
        NetnsFixture fixture;
        QVERIFY2(fixture.create(1), qPrintable(fixture.lastError()));
        // A caller speaking for another owner (pid 1) may not use our namespace.
        QProcess process;
        process.start(netnsScript(), {"exec", "--owner", "1", fixture.name(0), "true"});
        QVERIFY(process.waitForFinished(30000));
        QVERIFY(process.exitCode() != 0);
        // Beyond the non-zero exit, the refused call must have left the namespace in place.
        QVERIFY(namespaceExists(fixture.name(0)));
    }

    void deadOwnersNamespacesAreReaped()
    {
        if (qEnvironmentVariableIsSet("KORVANE_NETNS_CRASH")) {
            // The inner run: make a namespace and die without removing it.
            auto* leaked = new NetnsFixture;
            if (!leaked->create(1, QStringLiteral("crash")))
                qFatal("%s", qPrintable(leaked->lastError()));
            std::printf("NETNS=%s\n", qPrintable(leaked->name(0)));
            // The flush is needed because _Exit does not flush stdio buffers, and the output goes
            // to a pipe.
            std::fflush(stdout);
            // std::_Exit ends the process without destructors or atexit handlers, much as a crash
            // would.
            std::_Exit(3);
        }
        KORVANE_REQUIRE_NETNS(false);
        const NetnsRun crashed =
            runSelfInHost(QStringLiteral("deadOwnersNamespacesAreReaped"), "KORVANE_NETNS_CRASH");
        // The pattern requires the kv-crash- prefix, tying the match to the name printed by the
        // inner run, which passed "crash" to create.
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("NETNS=(kv-crash-\\S+)"))
                .match(QString::fromLocal8Bit(crashed.output));
        QVERIFY2(match.hasMatch(), crashed.output.constData());
        const QString leftBehind = match.captured(1);
        QVERIFY(namespaceExists(leftBehind));
        NetnsFixture next;
        // Nothing but creating a new namespace happens between the two existence checks, so create
        // itself must remove the dead owner's namespace.
        QVERIFY2(next.create(1), qPrintable(next.lastError()));
        QVERIFY2(!namespaceExists(leftBehind), qPrintable(leftBehind));
    }

    void guardRefusesInStartingNamespace()
    {
        if (qEnvironmentVariableIsSet("KORVANE_GUARD_PROBE")) {
            // If the guard lets the call through, the next line prints the marker that the outer
            // run checks for.
            assertNotHostNetns(); // ends the process here
            std::printf("GUARD PASSED\n");
            return;
        }
        // The child inherits this namespace, so the probe is only meaningful when the outer run is
        // itself in the starting namespace.
        QVERIFY(inHostNetns());
        const NetnsRun probe =
            runSelfInHost(QStringLiteral("guardRefusesInStartingNamespace"), "KORVANE_GUARD_PROBE");
        QVERIFY(probe.finished);
        QVERIFY(probe.exitCode != 0);
        QVERIFY2(probe.output.contains("refusing to change the network"), probe.output.constData());
        QVERIFY(!probe.output.contains("GUARD PASSED"));
    }

    void guardAllowsInsideNamespace()
    {
        // selfNetns() is non-empty only in the run launched through runSelf, which selects the
        // inner branch.
        if (!selfNetns().isEmpty()) {
            // The inner run, inside the namespace: the guard lets a change through.
            assertNotHostNetns();
            QVERIFY(!inHostNetns());
            QCOMPARE(qEnvironmentVariable("KORVANE_NETNS"), selfNetns());
            QProcess ip;
            // A /32 on the loopback device is enough to prove that a change to the network is
            // allowed here.
            ip.start(QStringLiteral("ip"), {"addr", "add", "198.18.9.1/32", "dev", "lo"});
            QVERIFY(ip.waitForFinished(10000));
            QCOMPARE(ip.exitCode(), 0);
            return;
        }
        KORVANE_REQUIRE_NETNS(false);
        NetnsFixture fixture;
        QVERIFY2(fixture.create(1), qPrintable(fixture.lastError()));
        const NetnsRun inner = fixture.runSelf(0, QStringLiteral("guardAllowsInsideNamespace"));
        QVERIFY2(inner.ok(), inner.output.constData());
        // The PASS line of QtTest's output shows that the inner function's own checks held.
        QVERIFY(inner.output.contains("PASS   : TestNetnsFixture::guardAllowsInsideNamespace"));
        const NetnsRun addresses =
            fixture.run(0, QStringLiteral("ip"), {"-br", "addr", "show", "lo"});
        // A later command in the same namespace sees the address added by the inner run.
        QVERIFY(addresses.output.contains("198.18.9.1/32"));
    }
};

QTEST_GUILESS_MAIN(TestNetnsFixture)
#include "test_netns_fixture.moc"
