/*
 * Checks how VpnServerSelector picks and announces the current server, working against a fake
 * server API and fake settings. Each case builds a server list from short text entries and has the
 * selector fetch it with receiveServerListInfo. It then checks three things: the saved server
 * name, the number of serverWasChanged signals, and the number of name writes to the settings. The
 * fetch has to come first, because selectCurrServerUsingSettings and currServer both work on the
 * list the selector already holds. The last test follows failure codes of list requests into the
 * returned messages and into the codes the selector keeps.
 */
#include "conn_fakes.h"
#include "vpn_server_selector.h"

#include <QtTest>

using korvane::VpnServerSelector;

namespace {

/// "country:name:load[:r]" entries, r marking a recommended server.
ServerListGettingResult list(const QStringList& entries)
{
    ServerListGettingResult result;
    // Code 0 marks a good list; listRequests overwrites it afterwards to play a failed request.
    result.code = 0;
    for (const QString& entry : entries) {
        // Every entry needs at least three parts. For example, "1:a2:30:r" gives country 1, name
        // a2, load 30 and recommended true; any fourth part counts, whatever it says.
        const QStringList parts = entry.split(':');
        VpnServerInformation s;
        s.countryId = parts[0].toInt();
        s.name = parts[1];
        s.load = parts[2].toInt();
        s.recommended = parts.size() > 3;
        // Every server is available, so the rows exercise choice by recommendation and load alone.
        s.available = true;
        // Servers are grouped under their country id, in entry order within a country.
        result.servers[s.countryId] << s;
    }
    return result;
}

} // namespace

class TestVpnServerSelector : public QObject
{
    Q_OBJECT
private slots:
    // The saved column is the name in the settings before selection. The chosen column is the name
    // expected there afterwards. The emitted column is the expected count of both signals and
    // settings writes.
    void choice_data()
    {
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QString>("saved");
        QTest::addColumn<bool>("autoLocation");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<int>("emitted");
        // The recommended servers here are c1 (load 50), a2 (30) and b1 (30). a2 and b1 tie at the
        // lowest load; a2 comes earlier in the entries and has the lower country id. b2 has the
        // lowest load overall but is not recommended.
        const QStringList mixed = {"3:c1:50:r", "1:a1:40", "1:a2:30:r", "2:b1:30:r", "2:b2:10"};
        QTest::newRow("saved kept") << mixed << "b2" << false << "b2" << 0;
        // With auto location on, the saved b2 is ignored and the best recommended server, a2, is
        // chosen and announced once.
        QTest::newRow("auto location picks best recommended") << mixed << "b2" << true << "a2" << 1;
        // Even when the saved name is already the best one, auto location still announces it and
        // writes it once.
        QTest::newRow("auto location re-announces the saved one")
            << mixed << "a2" << true << "a2" << 1;
        QTest::newRow("saved missing: best recommended, first on ties")
            << mixed << "gone" << false << "a2" << 1;
        // With nothing recommended, load decides: b1 and b2 tie at 20 and b1, entered first, wins
        // over a1 at 40.
        QTest::newRow("no recommended: least loaded available")
            << QStringList{"1:a1:40", "2:b1:20", "2:b2:20"} << "gone" << false << "b1" << 1;
        // With no servers there is nothing to choose, so the stale name stays and nothing is
        // announced.
        QTest::newRow("empty list keeps the name")
            << QStringList() << "gone" << false << "gone" << 0;
    }
    void choice()
    {
        QFETCH(QStringList, servers);
        QFETCH(QString, saved);
        QFETCH(bool, autoLocation);
        QFETCH(QString, chosen);
        QFETCH(int, emitted);
        FakeServerApi api;
        FakeSettings settings;
        api.serverList = list(servers);
        settings.server = saved;
        settings.autoLocation = autoLocation;
        VpnServerSelector selector(api, settings);
        // The fetch succeeds because the list code is 0; selection depends on this list being
        // held.
        QVERIFY(selector.receiveServerListInfo().success);
        // The spy is attached after the fetch, so it counts only what selection emits.
        QSignalSpy changed(&selector, &VpnServerSelector::serverWasChanged);
        selector.selectCurrServerUsingSettings();
        QCOMPARE(settings.server, chosen);
        QCOMPARE(changed.count(), emitted);
        // Writes and signals must match, so each announcement goes with exactly one settings
        // write.
        QCOMPARE(settings.serverNameWrites, emitted);
        // Asking for the current server again changes nothing.
        const VpnServerInformation current = selector.currServer();
        // With an empty list, currServer gives a server with an empty name even though the
        // settings still hold "gone".
        QCOMPARE(current.name, servers.isEmpty() ? QString() : chosen);
        // Only the empty case is pinned here, to country -1; otherwise the value is compared with
        // itself.
        QCOMPARE(current.countryId, servers.isEmpty() ? -1 : current.countryId);
        QCOMPARE(changed.count(), emitted);
    }

    void currServerReplacesVanishedServer()
    {
        FakeServerApi api;
        FakeSettings settings;
        api.serverList = list({"1:a1:40", "2:b1:30:r"});
        settings.server = QStringLiteral("a1");
        VpnServerSelector selector(api, settings);
        selector.receiveServerListInfo();
        QSignalSpy changed(&selector, &VpnServerSelector::serverWasChanged);
        QCOMPARE(selector.currServer().name, QStringLiteral("a1"));
        QCOMPARE(changed.count(), 0);
        // servers() exposes the selector's own list, so removing country 1 takes a1 away from what
        // currServer sees next.
        selector.servers().servers.remove(1);
        // a1 has vanished, so currServer falls back to b1, the only server left, and announces the
        // change once.
        QCOMPARE(selector.currServer().name, QStringLiteral("b1"));
        QCOMPARE(changed.count(), 1);
        // Setting the server that is already current still emits, which raises the count to 2.
        selector.setCurrServer(QStringLiteral("b1"));
        QCOMPARE(changed.count(), 2);
    }

    void listRequests_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("ok") << 0 << QString();
        // Code 2 maps to the connection-check text; codes 1 and 4 both map to the
        // failed-information text.
        QTest::newRow("empty reply")
            << 2 << "warning.connection_problems_check_internet_connection";
        QTest::newRow("service error") << 1 << "warning.failed_get_information_about_vpn_servers";
        QTest::newRow("unreadable") << 4 << "warning.failed_get_information_about_vpn_servers";
    }
    void listRequests()
    {
        QFETCH(int, code);
        QFETCH(QString, message);
        FakeServerApi api;
        FakeSettings settings;
        api.serverList = list({"1:a1:40"});
        api.serverList.code = code;
        // The recommended request returns the same result, so both requests fail or succeed
        // together.
        api.recommendedList = api.serverList;
        VpnServerSelector selector(api, settings);
        const OperationResult r = selector.receiveServerListInfo();
        QCOMPARE(r.success, code == 0);
        QCOMPARE(r.message,
                 message.isEmpty() ? QString() : VpnServerSelector::tr(qPrintable(message)));
        QCOMPARE(selector.servers().code, code); // kept, also when it failed
        const OperationResult rec = selector.receiveRecommendedServerListInfo("198.18.0.9");
        QCOMPARE(rec.message, r.message);
        // The address reaches the API unchanged.
        QCOMPARE(api.recommendedIp, QStringLiteral("198.18.0.9"));
        QCOMPARE(selector.recommendedServers().code, code);
        // Only a good list spares the next request.
        api.serverList.code = 0;
        // After a failed fetch the stored code is not 0, so this call asks again and now stores
        // the good list.
        selector.receiveServerListInfoIfNeed();
        QCOMPARE(selector.servers().code, 0);
        api.serverList.code = 1;
        // A good list is already held, so no request is made: the failure set on the API is never
        // seen and the stored code stays 0.
        QVERIFY(selector.receiveServerListInfoIfNeed().success);
        QCOMPARE(selector.servers().code, 0);
        // clear resets the server list to code 5 but leaves the recommended list's code as it was;
        // afterwards no server counts as available.
        selector.clear();
        QCOMPARE(selector.servers().code, 5);
        QCOMPARE(selector.recommendedServers().code, code);
        QVERIFY(!selector.isThereAvaibleServers());
    }
};

// The test runs without a GUI application object.
QTEST_GUILESS_MAIN(TestVpnServerSelector)
#include "test_vpn_server_selector.moc"
