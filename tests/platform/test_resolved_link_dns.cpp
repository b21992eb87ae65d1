// The tunnel's resolvers on systemd-resolved's links, against a stand-in for resolved's manager
// on a private bus (a dbus-daemon of the test's own), and the choice between resolved and the
// resolver file.

#include "os/linux/linux_resolver_config.h"
#include "os/linux/resolved_link_dns.h"
#include "os/linux/resolved_types.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMetaType>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <mutex>
#include <net/if.h>

using namespace korvane::os;

/// Records every call of resolved's link methods; `failing` names one that answers an error.
class FakeResolvedManager : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.resolve1.Manager")

public:
    QString failing;

    QStringList calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

public slots:
    void SetLinkDNS(int link, const QList<korvane::os::ResolvedAddress>& addresses)
    {
        QStringList texts;
        for (const ResolvedAddress& address : addresses)
            texts << address.toAddress().toString();
        record(QStringLiteral("SetLinkDNS #%1 %2").arg(link).arg(texts.join(',')));
    }
    // A "~" prefix marks a routing-only domain, so "~." is the root domain used only for routing.
    void SetLinkDomains(int link, const QList<korvane::os::ResolvedDomain>& domains)
    {
        QStringList texts;
        for (const ResolvedDomain& domain : domains)
            texts << (domain.routingOnly ? QStringLiteral("~") : QString()) + domain.domain;
        record(QStringLiteral("SetLinkDomains #%1 %2").arg(link).arg(texts.join(',')));
    }
    // QString::arg(bool) writes 1 or 0, hence "SetLinkDefaultRoute LINK 1" in the tests.
    void SetLinkDefaultRoute(int link, bool enable)
    {
        record(QStringLiteral("SetLinkDefaultRoute #%1 %2").arg(link).arg(enable));
    }
    void RevertLink(int link) { record(QStringLiteral("RevertLink #%1").arg(link)); }

private:
    // Records before refusing, so a refused call still appears in the list. Matching `failing`
    // plus a space keeps "SetLinkDNS" from matching "SetLinkDomains". sendErrorReply works here
    // because every caller runs inside a slot dispatched from D-Bus.
    void record(const QString& call)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            recorded << call;
        }
        if (call.startsWith(failing + QLatin1Char(' ')) && !failing.isEmpty())
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("refused"));
    }

    // Guards `recorded`, which the service thread appends to and the test thread reads.
    std::mutex mutex;
    QStringList recorded;
};

class TestResolvedLinkDns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void linkGetsTheTunnelsServersForEveryName();
    void refusalsAreFailures_data();
    void refusalsAreFailures();
    void theNextStartRevertsALinkAKilledRunLeft();
    void resolvedOnlyWhereTheSystemAsksIt_data();
    void resolvedOnlyWhereTheSystemAsksIt();

private:
    // Looks up the connection that initTestCase opened under the name "client".
    QDBusConnection client() { return QDBusConnection(QStringLiteral("client")); }
    QString linkCalls(const QString& device);

    QTemporaryDir busDir;
    QProcess daemon;
    // Address printed by the private dbus-daemon.
    QString address;
    QThread serviceThread;
    // Created in initTestCase, deleted in cleanupTestCase after the service thread stops.
    FakeResolvedManager* manager = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
    // Record path in a "state" subdirectory of the per-test directory.
    QString record;
};

// The resolved types are registered before connecting, so the address and domain lists can be
// marshalled.
void TestResolvedLinkDns::initTestCase()
{
    qDBusRegisterMetaType<ResolvedAddress>();
    qDBusRegisterMetaType<QList<ResolvedAddress>>();
    qDBusRegisterMetaType<ResolvedDomain>();
    qDBusRegisterMetaType<QList<ResolvedDomain>>();
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        QSKIP("dbus-daemon is missing (scripts/setup installs it)");
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1"),
                  QStringLiteral("--address=unix:dir=") + busDir.path()});
    QVERIFY(daemon.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine(), 5000);
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("service"));
    QVERIFY(QDBusConnection::connectToBus(address, QStringLiteral("client")).isConnected());
    manager = new FakeResolvedManager;
    // Its own thread, so that the blocking calls under test find it answering.
    manager->moveToThread(&serviceThread);
    serviceThread.start();
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/resolve1"), manager,
                                   QDBusConnection::ExportAllSlots));
    // The well-known name is claimed last, after the object is registered.
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.resolve1")));
}

void TestResolvedLinkDns::cleanupTestCase()
{
    // The connections close and the thread stops before the manager is deleted.
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    serviceThread.quit();
    serviceThread.wait(5000);
    delete manager;
    daemon.terminate();
    daemon.waitForFinished(5000);
}

void TestResolvedLinkDns::init()
{
    // A fresh directory per test, so no record from an earlier test is found.
    dir.reset(new QTemporaryDir);
    record = dir->filePath(QStringLiteral("state/resolved-link"));
    manager->failing.clear();
}

// Clears `failing` again, so a test that stops partway through cannot leave a refusal for the next
// one.
void TestResolvedLinkDns::cleanup()
{
    manager->failing.clear();
}

/// The calls the stand-in saw since the last look, for the link of `device`.
QString TestResolvedLinkDns::linkCalls(const QString& device)
{
    // Persists across calls and tests. With 5 calls recorded and seen at 3, it returns the last
    // two lines and sets seen to 5.
    static int seen = 0;
    const QStringList all = manager->calls();
    const QStringList fresh = all.mid(seen);
    seen = all.size();
    // Replaces "#<index>" with LINK. For an unknown name if_nametoindex gives 0, so "#0" would be
    // replaced.
    return fresh.join(QLatin1Char('\n'))
        .replace(QStringLiteral("#%1").arg(::if_nametoindex(device.toUtf8().constData())),
                 QStringLiteral("LINK"));
}

// Both address families go to the link, "~." routes every name there, and the link becomes a
// default route; one RevertLink undoes all three.
void TestResolvedLinkDns::linkGetsTheTunnelsServersForEveryName()
{
    linkCalls(QStringLiteral("lo"));
    ResolvedLinkDns resolved(client(), record);
    QVERIFY(ResolvedLinkDns::isRunning(client()));
    QString error;
    QVERIFY2(resolved.useTunnelResolvers(QStringLiteral("lo"),
                                         {QHostAddress("198.19.53.1"), QHostAddress("fd00::53")},
                                         error),
             qPrintable(error));
    QCOMPARE(linkCalls(QStringLiteral("lo")),
             QStringLiteral("SetLinkDNS LINK 198.19.53.1,fd00::53\n"
                            "SetLinkDomains LINK ~.\n"
                            "SetLinkDefaultRoute LINK 1"));
    bool changed = false;
    QVERIFY2(resolved.restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QCOMPARE(linkCalls(QStringLiteral("lo")), QStringLiteral("RevertLink LINK"));
    QVERIFY(resolved.restore(changed, error));
    QVERIFY(!changed);
    // The second restore makes no call at all.
    QCOMPARE(linkCalls(QStringLiteral("lo")), QString());
}

// Rows name the device, the method to refuse and the expected calls. An unknown or empty device
// fails before any call. A refusal stops the sequence at the refused method, so
// SetLinkDefaultRoute never appears.
void TestResolvedLinkDns::refusalsAreFailures_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("calls");
    QTest::newRow("no such link") << "kv-missing0"
                                  << ""
                                  << "";
    QTest::newRow("no device known") << ""
                                     << ""
                                     << "";
    QTest::newRow("resolved refuses the servers") << "lo"
                                                  << "SetLinkDNS"
                                                  << "SetLinkDNS LINK 198.19.53.1";
    QTest::newRow("resolved refuses the domain")
        << "lo"
        << "SetLinkDomains"
        << "SetLinkDNS LINK 198.19.53.1\nSetLinkDomains LINK ~.";
}

void TestResolvedLinkDns::refusalsAreFailures()
{
    QFETCH(QString, device);
    QFETCH(QString, failing);
    QFETCH(QString, calls);
    linkCalls(QStringLiteral("lo"));
    manager->failing = failing;
    ResolvedLinkDns resolved(client(), record);
    QString error;
    // Every row must fail and leave a message in `error`.
    QVERIFY(!resolved.useTunnelResolvers(device, {QHostAddress("198.19.53.1")}, error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(linkCalls(QStringLiteral("lo")), calls);
    manager->failing.clear();
    // Whatever was set goes back.
    bool changed = false;
    QVERIFY2(resolved.restore(changed, error), qPrintable(error));
    // restore reports a change only when some call reached resolved; it then reverts the link even
    // though setting it up failed.
    QCOMPARE(changed, !calls.isEmpty());
}

// The first instance is destroyed without restore; a new one from makeResolverConfig must revert
// the link from the record.
void TestResolvedLinkDns::theNextStartRevertsALinkAKilledRunLeft()
{
    QString error;
    {
        ResolvedLinkDns killedRun(client(), record);
        QVERIFY2(killedRun.useTunnelResolvers(QStringLiteral("lo"), {QHostAddress("198.19.53.1")},
                                              error),
                 qPrintable(error));
    }
    // Discards the set-up calls, so only the revert remains to compare.
    linkCalls(QStringLiteral("lo"));
    const std::unique_ptr<ResolverConfig> nextStart =
        makeResolverConfig({dir->filePath(QStringLiteral("resolv.conf")),
                            dir->filePath(QStringLiteral("state/resolv.conf.saved"))},
                           client());
    bool changed = false;
    QVERIFY2(nextStart->restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QCOMPARE(linkCalls(QStringLiteral("lo")), QStringLiteral("RevertLink LINK"));
}

void TestResolvedLinkDns::resolvedOnlyWhereTheSystemAsksIt_data()
{
    QTest::addColumn<QByteArray>("resolvConf");
    QTest::addColumn<bool>("throughResolved");
    QTest::newRow("stub resolver") << QByteArray("nameserver 127.0.0.53\noptions edns0\n") << true;
    QTest::newRow("a static file beside a running resolved")
        << QByteArray("nameserver 192.0.2.53\n") << false;
}

void TestResolvedLinkDns::resolvedOnlyWhereTheSystemAsksIt()
{
    QFETCH(QByteArray, resolvConf);
    QFETCH(bool, throughResolved);
    const ResolvConfPaths paths{dir->filePath(QStringLiteral("resolv.conf")),
                                dir->filePath(QStringLiteral("state/resolv.conf.saved"))};
    QFile file(paths.file);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(resolvConf);
    file.close();
    linkCalls(QStringLiteral("lo"));
    const std::unique_ptr<ResolverConfig> system = makeResolverConfig(paths, client());
    QString error;
    QVERIFY2(system->useTunnelResolvers(QStringLiteral("lo"), {QHostAddress("198.19.53.1")}, error),
             qPrintable(error));
    // Only the resolved path makes link calls.
    QCOMPARE(!linkCalls(QStringLiteral("lo")).isEmpty(), throughResolved);
    QFile after(paths.file);
    QVERIFY(after.open(QIODevice::ReadOnly));
    // The resolved path leaves the file as it was; the file path rewrites it.
    QCOMPARE(after.readAll() == resolvConf, throughResolved);
    bool changed = false;
    QVERIFY2(system->restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QFile restored(paths.file);
    QVERIFY(restored.open(QIODevice::ReadOnly));
    // Both paths restore the file's exact original bytes.
    QCOMPARE(restored.readAll(), resolvConf);
}

QTEST_GUILESS_MAIN(TestResolvedLinkDns)
#include "test_resolved_link_dns.moc"
