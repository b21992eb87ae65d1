// The tunnel's resolvers on systemd-resolved's links, against a stand-in for resolved's manager
// on a private bus (a dbus-daemon of the test's own), and the choice between resolved and the
// resolver file. The stand-in keeps each link's servers, domains and default route, and says
// which links a name goes to by resolved's rules: the links whose domain matches most of the
// name, all of them where two match alike, and the default-route links where none matches.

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

/// Records every call of resolved's link methods and keeps what they set; `failing` names one
/// that answers an error.
class FakeResolvedManager : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.resolve1.Manager")
    Q_PROPERTY(QList<korvane::os::ResolvedLinkDomain> Domains READ domains)

public:
    // Set by the test and cleared in init and cleanup. record() matches it as a method name
    // followed by a space, so "SetLinkDNS" fails that method alone.
    QString failing;

    QStringList calls()
    {
        // Returns a copy taken under the lock, since calls are recorded on the service thread.
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

    /// What a link's manager (NetworkManager) sets, straight on the stand-in.
    void configure(int link, const QStringList& servers, const QStringList& domains)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // operator[] creates a new link with defaultRoute still -1, so match() decides its default
        // route by its routing-only domains.
        links[link].servers = servers;
        links[link].domains = domains;
    }

    void forget()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the links are dropped; the recorded calls stay, so the running count in linkCalls
        // still holds.
        links.clear();
    }

    /// A link's domains as resolvectl shows them ("~" before a routing-only one).
    QStringList domainsOf(int link)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An unknown or reverted link reads as an empty list.
        return links.value(link).domains;
    }

    /// The links resolved sends `name` to.
    QList<int> routedTo(const QString& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int best = -1;
        QList<int> chosen;
        for (auto link = links.cbegin(); link != links.cend(); ++link) {
            // A link without servers can't take names, so it scores -1. For example, with the
            // uplink stripped of domains (score 0 as a default route) and the tunnel holding
            // "~.,lan.test", nas.lan.test scores 3 on the tunnel, and only the tunnel is chosen.
            const int match = link->servers.isEmpty() ? -1 : link->match(name);
            if (match > best)
                chosen.clear(), best = match;
            // A better score empties the list and an equal one joins it; -1 never joins.
            if (match == best && match >= 0)
                chosen << link.key();
        }
        return chosen;
    }

    // Flattens every link's domains for the Domains property and splits the "~" into the
    // routing-only flag: "~corp.test" becomes corp.test with true.
    QList<ResolvedLinkDomain> domains()
    {
        std::lock_guard<std::mutex> lock(mutex);
        QList<ResolvedLinkDomain> all;
        for (auto link = links.cbegin(); link != links.cend(); ++link) {
            for (const QString& domain : link->domains)
                all << ResolvedLinkDomain{
                    link.key(), {domain.mid(domain.startsWith('~')), domain.startsWith('~')}};
        }
        return all;
    }

public slots:
    void SetLinkDNS(int link, const QList<korvane::os::ResolvedAddress>& addresses)
    {
        QStringList texts;
        for (const ResolvedAddress& address : addresses)
            texts << address.toAddress().toString();
        // The addresses are recorded as text, in order; a refused call still shows up in calls()
        // but changes nothing.
        if (record(QStringLiteral("SetLinkDNS #%1 %2").arg(link).arg(texts.join(','))))
            keep([&] { links[link].servers = texts; });
    }
    void SetLinkDomains(int link, const QList<korvane::os::ResolvedDomain>& domains)
    {
        QStringList texts;
        for (const ResolvedDomain& domain : domains)
            texts << (domain.routingOnly ? QStringLiteral("~") : QString()) + domain.domain;
        if (record(QStringLiteral("SetLinkDomains #%1 %2").arg(link).arg(texts.join(','))))
            keep([&] { links[link].domains = texts; });
    }
    void SetLinkDefaultRoute(int link, bool enable)
    {
        // arg() takes enable as an int, so it is recorded as 1 or 0, hence "SetLinkDefaultRoute
        // LINK 1" in the expected calls.
        if (record(QStringLiteral("SetLinkDefaultRoute #%1 %2").arg(link).arg(enable)))
            keep([&] { links[link].defaultRoute = enable; });
    }
    void RevertLink(int link)
    {
        // The link is forgotten entirely, so its servers, domains and default route all read as
        // unset.
        if (record(QStringLiteral("RevertLink #%1").arg(link)))
            keep([&] { links.remove(link); });
    }

private:
    struct Link
    {
        QStringList servers;
        QStringList domains;
        /// -1 while nobody set it.
        int defaultRoute = -1;

        /// resolved's match of `name` on this link: 1 + the labels of its longest matching
        /// domain, 0 as a default route, -1 for none. A link is a default route when it was
        /// made one, or else when it has no routing-only domain.
        int match(const QString& name) const
        {
            int best = -1;
            bool routingOnly = false;
            for (QString domain : domains) {
                // Any "~" domain marks the link as routing-only; the "~" is then stripped before
                // matching.
                routingOnly = routingOnly || domain.startsWith('~');
                domain.remove(0, domain.startsWith('~'));
                // "." matches every name with a score of 1, above a default route's 0. For
                // wiki.corp.test against corp.test: the name ends in ".corp.test" and the domain
                // holds one dot, so the score is 1 + 1 + 1 = 3.
                if (domain == QLatin1String("."))
                    best = qMax(best, 1);
                else if (name == domain || name.endsWith('.' + domain))
                    best = qMax(best, 1 + int(domain.count('.')) + 1);
            }
            // A default route set to 0 or 1 overrides the routing-only rule. With it unset,
            // "~corp.test" alone means no default route, so example.com scores -1 there.
            const bool asDefault = defaultRoute >= 0 ? defaultRoute == 1 : !routingOnly;
            // A domain match keeps its score even on a default-route link; only when no domain
            // matches does the default route give 0.
            return best < 0 && asDefault ? 0 : best;
        }
    };

    template <typename Change> void keep(Change change)
    {
        // record() has already released the lock by the time this runs; std::mutex isn't
        // recursive, so the two locks must never be nested.
        std::lock_guard<std::mutex> lock(mutex);
        change();
    }

    /// Records a call; false when it answers an error.
    bool record(const QString& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded << call;
        // The space after the name means "SetLinkDNS" does not also catch "SetLinkDomains".
        if (!failing.isEmpty() && call.startsWith(failing + QLatin1Char(' '))) {
            // The error answers the call now being served, so the blocking caller receives
            // AccessDenied instead of a reply.
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("refused"));
            return false;
        }
        return true;
    }

    // Guards recorded and links, which are touched both by the slots on the service thread and by
    // the test on the main thread.
    std::mutex mutex;
    QStringList recorded;
    // Ordered by index, so routedTo lists tied links in ascending order.
    QMap<int, Link> links;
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
    void namesUnderAnUplinksDomainGoThroughTheTunnel_data();
    void namesUnderAnUplinksDomainGoThroughTheTunnel();
    void domainsARenewalGivesBackAreTakenAgain();
    void theNextStartGivesTheUplinkItsDomainsBack();
    void restoreTellsWhetherItPutAnythingBack_data();
    void restoreTellsWhetherItPutAnythingBack();

private:
    // Looks up by name the connection opened once in initTestCase.
    QDBusConnection client() { return QDBusConnection(QStringLiteral("client")); }
    QString linkCalls(const QString& device);
    /// A link of this machine other than loopback, to stand for the uplink; 0 when none.
    static int uplink();

    QTemporaryDir busDir;
    // A private bus daemon of the test's own, so the tests need neither the system bus nor a real
    // resolved.
    QProcess daemon;
    QString address;
    QThread serviceThread;
    // Lives on serviceThread and is deleted in cleanupTestCase once that thread has stopped.
    FakeResolvedManager* manager = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
    // Path of the link record inside dir, under a "state" folder that isn't made here.
    QString record;
};

void TestResolvedLinkDns::initTestCase()
{
    qDBusRegisterMetaType<ResolvedAddress>();
    qDBusRegisterMetaType<QList<ResolvedAddress>>();
    qDBusRegisterMetaType<ResolvedDomain>();
    qDBusRegisterMetaType<QList<ResolvedDomain>>();
    qDBusRegisterMetaType<ResolvedLinkDomain>();
    qDBusRegisterMetaType<QList<ResolvedLinkDomain>>();
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        QSKIP("dbus-daemon is missing (scripts/setup installs it)");
    // --print-address=1 writes the bus address to standard output as the first line read below;
    // unix:dir= lets the daemon choose the socket's name inside busDir.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1"),
                  QStringLiteral("--address=unix:dir=") + busDir.path()});
    QVERIFY(daemon.waitForStarted(5000));
    // Polls while processing events, giving the address line time to arrive.
    QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine(), 5000);
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    // Two named connections to the same bus: "service" owns the resolve1 name and "client" carries
    // the calls under test, so every call crosses the daemon.
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("service"));
    QVERIFY(QDBusConnection::connectToBus(address, QStringLiteral("client")).isConnected());
    manager = new FakeResolvedManager;
    // Its own thread, so that the blocking calls under test find it answering.
    manager->moveToThread(&serviceThread);
    serviceThread.start();
    // Exports every slot as a method and the Domains property alongside them.
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/resolve1"), manager,
                                   QDBusConnection::ExportAllSlots |
                                       QDBusConnection::ExportAllProperties));
    // The name is claimed last, once the object is in place to answer.
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.resolve1")));
}

void TestResolvedLinkDns::cleanupTestCase()
{
    // Both connections are closed before the thread stops and the manager is deleted, so no call
    // can reach a deleted object.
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
    // Link state is cleared for each test, but the calls keep piling up; linkCalls reads only the
    // new ones.
    manager->forget();
    dir.reset(new QTemporaryDir);
    record = dir->filePath(QStringLiteral("state/resolved-link"));
    manager->failing.clear();
}

void TestResolvedLinkDns::cleanup()
{
    // Cleared here too, so a test that stops midway can't leave its refusal in force for the next
    // one.
    manager->failing.clear();
}

/// The calls the stand-in saw since the last look, for the link of `device`.
QString TestResolvedLinkDns::linkCalls(const QString& device)
{
    static int seen = 0;
    const QStringList all = manager->calls();
    const QStringList fresh = all.mid(seen);
    seen = all.size();
    // The device's index is replaced by "LINK", so expected texts need not know it, while other
    // links keep their numbers.
    return fresh.join(QLatin1Char('\n'))
        .replace(QStringLiteral("#%1").arg(::if_nametoindex(device.toUtf8().constData())),
                 QStringLiteral("LINK"));
}

void TestResolvedLinkDns::linkGetsTheTunnelsServersForEveryName()
{
    // Moves past the calls of earlier tests.
    linkCalls(QStringLiteral("lo"));
    ResolvedLinkDns resolved(client(), record);
    QVERIFY(ResolvedLinkDns::isRunning(client()));
    QString error;
    QVERIFY2(resolved.useTunnelResolvers(QStringLiteral("lo"),
                                         {QHostAddress("198.19.53.1"), QHostAddress("fd00::53")},
                                         error),
             qPrintable(error));
    // Three calls, in this order: the servers, the catch-all "~." as a routing-only domain, and
    // the link as a default route.
    QCOMPARE(linkCalls(QStringLiteral("lo")),
             QStringLiteral("SetLinkDNS LINK 198.19.53.1,fd00::53\n"
                            "SetLinkDomains LINK ~.\n"
                            "SetLinkDefaultRoute LINK 1"));
    bool changed = false;
    QVERIFY2(resolved.restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    // Restoring is a single RevertLink on the tunnel's link.
    QCOMPARE(linkCalls(QStringLiteral("lo")), QStringLiteral("RevertLink LINK"));
    QVERIFY(resolved.restore(changed, error));
    QVERIFY(!changed);
    // A second restore makes no call at all.
    QCOMPARE(linkCalls(QStringLiteral("lo")), QString());
}

void TestResolvedLinkDns::refusalsAreFailures_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("calls");
    // An unknown device and an empty name both fail before any call is made.
    QTest::newRow("no such link") << "kv-missing0"
                                  << ""
                                  << "";
    QTest::newRow("no device known") << ""
                                     << ""
                                     << "";
    // A refused call stops the sequence; no later call is tried.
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
    QVERIFY(!resolved.useTunnelResolvers(device, {QHostAddress("198.19.53.1")}, error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(linkCalls(QStringLiteral("lo")), calls);
    // Cleared before restoring, so the revert itself isn't refused.
    manager->failing.clear();
    // Whatever was set goes back.
    bool changed = false;
    QVERIFY2(resolved.restore(changed, error), qPrintable(error));
    // changed follows whether any call was sent, refused ones included: a refused SetLinkDNS still
    // leads to a revert.
    QCOMPARE(changed, !calls.isEmpty());
}

void TestResolvedLinkDns::theNextStartRevertsALinkAKilledRunLeft()
{
    QString error;
    {
        // Leaving scope doesn't restore, as the next start's revert shows.
        ResolvedLinkDns killedRun(client(), record);
        QVERIFY2(killedRun.useTunnelResolvers(QStringLiteral("lo"), {QHostAddress("198.19.53.1")},
                                              error),
                 qPrintable(error));
    }
    linkCalls(QStringLiteral("lo"));
    // Built while its resolv.conf doesn't exist, this still finds the killed run's link record and
    // reverts it with a single RevertLink.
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
    // With any other nameserver the file itself is replaced, even though resolved is running.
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
    // Exactly one way is taken: link calls when going through resolved, otherwise a rewritten
    // file.
    QCOMPARE(!linkCalls(QStringLiteral("lo")).isEmpty(), throughResolved);
    QFile after(paths.file);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll() == resolvConf, throughResolved);
    bool changed = false;
    QVERIFY2(system->restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QFile restored(paths.file);
    QVERIFY(restored.open(QIODevice::ReadOnly));
    // Either way, restore ends with the file's starting bytes.
    QCOMPARE(restored.readAll(), resolvConf);
}

int TestResolvedLinkDns::uplink()
{
    int found = 0;
    if (struct if_nameindex* links = ::if_nameindex()) {
        // Stops at the first entry that isn't loopback; the list ends at an entry with index 0.
        for (struct if_nameindex* link = links; link->if_index != 0 && found == 0; ++link) {
            if (qstrcmp(link->if_name, "lo") != 0)
                found = int(link->if_index);
        }
        ::if_freenameindex(links);
    }
    // 0 when if_nameindex fails or loopback is the only link.
    return found;
}

void TestResolvedLinkDns::namesUnderAnUplinksDomainGoThroughTheTunnel_data()
{
    QTest::addColumn<QStringList>("uplinkDomains");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tunnelDomains");
    // The uplink's search domain moves to the tunnel link after "~.", and the uplink keeps no
    // domains.
    QTest::newRow("the uplink's search domain") << QStringList{"lan.test"} << "nas.lan.test"
                                                << "~.,lan.test";
    // A routing-only domain isn't carried over: once the uplink has no domains left, "~." alone
    // catches wiki.corp.test with 1 against the uplink's 0.
    QTest::newRow("the uplink's routing domain") << QStringList{"~corp.test"} << "wiki.corp.test"
                                                 << "~.";
    QTest::newRow("every name routed to the uplink") << QStringList{"~."} << "example.com"
                                                     << "~.";
    // Search domains keep their order on the tunnel link, and the routing-only one is left out.
    QTest::newRow("search and routing domains")
        << QStringList{"lan.test", "~corp.test", "home.test"} << "wiki.corp.test"
        << "~.,lan.test,home.test";
    QTest::newRow("no domain") << QStringList() << "example.com"
                               << "~.";
}

void TestResolvedLinkDns::namesUnderAnUplinksDomainGoThroughTheTunnel()
{
    QFETCH(QStringList, uplinkDomains);
    QFETCH(QString, name);
    QFETCH(QString, tunnelDomains);
    const int up = uplink();
    if (up == 0)
        QSKIP("no link besides loopback to stand for the uplink");
    // Loopback stands for the tunnel device.
    const int tunnel = int(::if_nametoindex("lo"));
    manager->configure(up, {"192.168.1.1"}, uplinkDomains);
    // Before the tunnel, the uplink is the only link with servers, so the name goes there.
    QCOMPARE(manager->routedTo(name), QList<int>{up});

    ResolvedLinkDns resolved(client(), record);
    QString error;
    QVERIFY2(resolved.useTunnelResolvers("lo", {QHostAddress("198.19.53.1")}, error),
             qPrintable(error));
    // Both the row's name and an unrelated one now go to the tunnel alone.
    for (const QString& lookup : {name, QStringLiteral("example.com")})
        QCOMPARE(manager->routedTo(lookup), QList<int>{tunnel});
    QCOMPARE(manager->domainsOf(tunnel).join(','), tunnelDomains);
    // The uplink's domains are taken away while the tunnel is in force.
    QCOMPARE(manager->domainsOf(up), QStringList());

    bool changed = false;
    QVERIFY2(resolved.restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    // restore gives them back in their first order, "~" marks included.
    QCOMPARE(manager->domainsOf(up), uplinkDomains);
    QCOMPARE(manager->routedTo(name), QList<int>{up});
}

void TestResolvedLinkDns::domainsARenewalGivesBackAreTakenAgain()
{
    const int up = uplink();
    if (up == 0)
        QSKIP("no link besides loopback to stand for the uplink");
    const int tunnel = int(::if_nametoindex("lo"));
    manager->configure(up, {"192.168.1.1"}, {"lan.test"});
    const std::unique_ptr<ResolverConfig> system =
        makeResolverConfig({dir->filePath(QStringLiteral("resolv.conf")),
                            dir->filePath(QStringLiteral("state/resolv.conf.saved"))},
                           client());
    // Written only after makeResolverConfig, yet the tunnel still goes through resolved below, so
    // the choice is made when the resolvers are used.
    QFile stub(dir->filePath(QStringLiteral("resolv.conf")));
    QVERIFY(stub.open(QIODevice::WriteOnly));
    stub.write("nameserver 127.0.0.53\n");
    stub.close();
    QString error;
    QVERIFY2(system->useTunnelResolvers("lo", {QHostAddress("198.19.53.1")}, error),
             qPrintable(error));
    bool rewritten = true;
    // Nothing has changed since, so keep reports no rewrite.
    QVERIFY2(system->keepTunnelResolvers(rewritten, error), qPrintable(error));
    QVERIFY(!rewritten);

    // The uplink's manager renews its lease and hands resolved the domains again, and one more.
    manager->configure(up, {"192.168.1.1"}, {"lan.test", "home.test"});
    // Until kept, the renewed domains pull nas.home.test back to the uplink: it scores 3 on
    // home.test there, against only 1 for "~." on the tunnel.
    QCOMPARE(manager->routedTo("nas.home.test"), QList<int>{up});
    QVERIFY2(system->keepTunnelResolvers(rewritten, error), qPrintable(error));
    // keep notices the uplink's new domains, takes them again and reports a rewrite.
    QVERIFY(rewritten);
    for (const char* name : {"nas.lan.test", "nas.home.test", "example.com"})
        QCOMPARE(manager->routedTo(name), QList<int>{tunnel});
    // home.test joins the tunnel link after lan.test.
    QCOMPARE(manager->domainsOf(tunnel).join(','), QStringLiteral("~.,lan.test,home.test"));
    QVERIFY2(system->keepTunnelResolvers(rewritten, error), qPrintable(error));
    QVERIFY(!rewritten);

    // What the renewal gave is what the uplink has after the tunnel.
    bool changed = false;
    QVERIFY2(system->restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    // restore hands the uplink the renewal's domains, not the ones it had when the tunnel began.
    QCOMPARE(manager->domainsOf(up), (QStringList{"lan.test", "home.test"}));
    QCOMPARE(manager->domainsOf(tunnel), QStringList());
}

void TestResolvedLinkDns::theNextStartGivesTheUplinkItsDomainsBack()
{
    const int up = uplink();
    if (up == 0)
        QSKIP("no link besides loopback to stand for the uplink");
    // One search domain and one routing-only domain, both of which must be recorded and given
    // back.
    manager->configure(up, {"192.168.1.1"}, {"lan.test", "~corp.test"});
    QString error;
    {
        ResolvedLinkDns killedRun(client(), record);
        QVERIFY2(killedRun.useTunnelResolvers("lo", {QHostAddress("198.19.53.1")}, error),
                 qPrintable(error));
    }
    // The killed run left the uplink without domains.
    QCOMPARE(manager->domainsOf(up), QStringList());
    ResolvedLinkDns nextStart(client(), record);
    bool changed = false;
    QVERIFY2(nextStart.restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QCOMPARE(manager->domainsOf(up), (QStringList{"lan.test", "~corp.test"}));
    // The record file is removed once it has been restored from.
    QVERIFY(!QFile::exists(record));
}

void TestResolvedLinkDns::restoreTellsWhetherItPutAnythingBack_data()
{
    QTest::addColumn<QByteArray>("recorded");
    QTest::addColumn<QStringList>("uplinkNow");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("calls");
    // No record file, so there is nothing to do.
    QTest::newRow("nothing on record") << QByteArray() << QStringList() << false << "";
    // A record naming a link that no longer exists reverts nothing and doesn't count as a change.
    QTest::newRow("the tunnel's link went, and its settings with it")
        << QByteArray("kv-gone0\n") << QStringList() << false << "";
    // A link that is still there is reverted.
    QTest::newRow("the tunnel's link is there")
        << QByteArray("lo\n") << QStringList() << true << "RevertLink LINK";
    // A second record line holds the uplink's index, name and domains; below, UPLINK is replaced
    // by "index name".
    QTest::newRow("the uplink's domains to give back")
        << QByteArray("kv-gone0\nUPLINK lan.test ~corp.test\n") << QStringList() << true
        << "SetLinkDomains #UPLINK lan.test,~corp.test";
    // The uplink has had domains given to it since the record, so the recorded ones aren't forced
    // back: no call and no change.
    QTest::newRow("the uplink's manager gave it domains since")
        << QByteArray("kv-gone0\nUPLINK lan.test\n") << QStringList{"other.test"} << false << "";
}

void TestResolvedLinkDns::restoreTellsWhetherItPutAnythingBack()
{
    QFETCH(QByteArray, recorded);
    QFETCH(QStringList, uplinkNow);
    QFETCH(bool, changed);
    QFETCH(QString, calls);
    const int up = uplink();
    if (up == 0)
        QSKIP("no link besides loopback to stand for the uplink");
    // Zero-filled; IF_NAMESIZE includes the terminating zero.
    char name[IF_NAMESIZE] = {};
    QVERIFY(::if_indextoname(unsigned(up), name));
    manager->configure(up, {"192.168.1.1"}, uplinkNow);
    if (!recorded.isEmpty()) {
        QVERIFY(QDir().mkpath(QFileInfo(record).absolutePath()));
        QFile file(record);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // recorded is changed in place, and lan.test is still in it for the final check.
        file.write(recorded.replace("UPLINK", QByteArray::number(up) + ' ' + QByteArray(name)));
    }
    linkCalls(QStringLiteral("lo"));
    ResolvedLinkDns resolved(client(), record);
    // put starts opposite to the expected value, so the comparison proves that restore set it.
    bool put = !changed;
    QString error;
    QVERIFY2(resolved.restore(put, error), qPrintable(error));
    QCOMPARE(put, changed);
    // Only the uplink's number is substituted into the expected calls, so the uplink's
    // SetLinkDomains is matched as "#number".
    QCOMPARE(linkCalls(QStringLiteral("lo")), calls.replace("UPLINK", QString::number(up)));
    QVERIFY(!QFile::exists(record));
    // The uplink ends with the record's domains only where they were given back; otherwise it
    // keeps what it has now.
    QCOMPARE(manager->domainsOf(up), changed && recorded.contains("lan.test")
                                         ? (QStringList{"lan.test", "~corp.test"})
                                         : uplinkNow);
}

QTEST_GUILESS_MAIN(TestResolvedLinkDns)
#include "test_resolved_link_dns.moc"
