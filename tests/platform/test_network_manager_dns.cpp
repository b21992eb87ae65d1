// The tunnel's resolvers through NetworkManager, against a stand-in for its manager, DNS manager
// and devices on a private bus (a dbus-daemon of the test's own). The stand-in keeps each
// device's applied settings as Reapply leaves them, the servers its DHCP hands out, and writes
// what NetworkManager would write into the resolver file: the servers of every active device,
// its handed-out ones unless it ignores them.

#include "os/linux/linux_resolver_config.h"
#include "os/linux/network_manager_dns.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <mutex>

using namespace korvane::os;

using NmSettings = QMap<QString, QVariantMap>;
Q_DECLARE_METATYPE(NmSettings)

namespace {

uint networkOrder(const char* address)
{
    return qToBigEndian(quint32(QHostAddress(QString::fromLatin1(address)).toIPv4Address()));
}

// Reverses networkOrder for each entry, keeping the order; an empty list gives an empty list.
QStringList texts(const QList<uint>& addresses)
{
    QStringList list;
    for (uint address : addresses)
        list << QHostAddress(qFromBigEndian(quint32(address))).toString();
    return list;
}

} // namespace

/// What the stand-in knows, shared by its objects, which answer on the service's thread.
struct FakeState
{
    struct Device
    {
        QString interface;
        // The settings GetAppliedConnection returns and Reapply replaces; its "ipv4" map holds
        // "dns" as QList<uint> in network order.
        NmSettings applied;
        // Reapply accepts only this value and increments it, so an update built from an older read
        // is dropped. Tests also bump it to stand for a reconnect.
        qulonglong version = 1;
        // DHCP-supplied servers as text; they count only while ipv4 "ignore-auto-dns" is false.
        QStringList handedOut;
        // An inactive device contributes no servers to nameServers or configuration.
        bool active = true;
    };

    // Guards every member below, and also FakeDnsManager::modeValue.
    std::mutex mutex;
    // Iteration follows QMap key order, so "device order" means the order of the object path
    // strings.
    QMap<QString, Device> devices; // by object path
    // Interface names of the devices whose Reapply took effect, in call order; tests clear it to
    // prove that no reapply happened.
    QStringList reapplied;

    /// What NetworkManager would write into the resolver file, in device order.
    QStringList nameServers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        QStringList servers;
        for (const Device& device : qAsConst(devices)) {
            if (!device.active)
                continue;
            // A missing "ipv4" section gives an empty map, so that device adds nothing.
            const QVariantMap ip = device.applied.value(QStringLiteral("ipv4"));
            servers << texts(ip.value(QStringLiteral("dns")).value<QList<uint>>());
            if (!ip.value(QStringLiteral("ignore-auto-dns")).toBool())
                servers << device.handedOut;
        }
        return servers;
    }
};

// Only answers GetDeviceByIpIface and the PrimaryConnection property.
class FakeNetworkManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager")
    Q_PROPERTY(QDBusObjectPath PrimaryConnection READ primaryConnection)

public:
    explicit FakeNetworkManager(FakeState& state) : state(state) {}
    // "/" is the D-Bus empty object path.
    QDBusObjectPath primaryConnection() { return QDBusObjectPath(QStringLiteral("/")); }

public slots:
    // Linear scan under the state lock: it returns the first device whose interface matches, or
    // "/" when none does, as for "tun0", which has no device here.
    QDBusObjectPath GetDeviceByIpIface(const QString& interface)
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        for (auto device = state.devices.cbegin(); device != state.devices.cend(); ++device) {
            if (device->interface == interface)
                return QDBusObjectPath(device.key());
        }
        return QDBusObjectPath(QStringLiteral("/"));
    }

private:
    FakeState& state;
};

// Exposes Mode, RcManager and Configuration, which the code under test can read to decide whether
// NetworkManager writes the resolver file.
class FakeDnsManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.DnsManager")
    Q_PROPERTY(QString Mode READ mode)
    Q_PROPERTY(QString RcManager READ rcManager)
    Q_PROPERTY(QList<QVariantMap> Configuration READ configuration)

public:
    explicit FakeDnsManager(FakeState& state) : state(state) {}
    // Locks because the test thread changes modeValue under the same mutex.
    QString mode()
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        return modeValue;
    }
    // Always "file".
    QString rcManager() { return QStringLiteral("file"); }
    // Gives the same servers as nameServers, grouped into one entry per interface. Inactive
    // devices and devices with no servers are left out.
    QList<QVariantMap> configuration()
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        QList<QVariantMap> entries;
        for (const FakeState::Device& device : qAsConst(state.devices)) {
            const QVariantMap ip = device.applied.value(QStringLiteral("ipv4"));
            QStringList servers = texts(ip.value(QStringLiteral("dns")).value<QList<uint>>());
            if (!ip.value(QStringLiteral("ignore-auto-dns")).toBool())
                servers << device.handedOut;
            if (device.active && !servers.isEmpty())
                entries << QVariantMap{{QStringLiteral("interface"), device.interface},
                                       {QStringLiteral("nameservers"), servers}};
        }
        return entries;
    }

    // "default" by default; chosenWhereNetworkManagerWritesTheFile switches it to "none", and init
    // sets it back.
    QString modeValue = QStringLiteral("default");

private:
    FakeState& state;
};

// One exported object per device path; `path` selects its entry in state.devices.
class FakeDevice : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.NetworkManager.Device")

public:
    FakeDevice(FakeState& state, QString path) : state(state), path(std::move(path)) {}

public slots:
    // The `version` out-parameter becomes the method's second D-Bus output value; `flags` is
    // ignored.
    NmSettings GetAppliedConnection(uint flags, qulonglong& version)
    {
        Q_UNUSED(flags)
        std::lock_guard<std::mutex> lock(state.mutex);
        const FakeState::Device& device = state.devices[path];
        version = device.version;
        return device.applied;
    }

    // A version mismatch returns without an error reply and without changing anything. Only
    // version and reapplied then show whether the call took effect.
    void Reapply(const NmSettings& connection, qulonglong version, uint flags)
    {
        Q_UNUSED(flags)
        std::lock_guard<std::mutex> lock(state.mutex);
        FakeState::Device& device = state.devices[path];
        if (version != device.version)
            return;
        // Read once into lists, as NetworkManager parses them; the rest must come back intact.
        NmSettings applied = connection;
        // Works on a copy, so the stored settings change only once the whole conversion has
        // succeeded.
        QVariantMap& ip = applied[QStringLiteral("ipv4")];
        QList<uint> servers;
        // Over D-Bus the nested arrays arrive as QDBusArgument inside the QVariant, not as typed
        // lists. Without this demarshalling, nameServers would read "dns" as empty and ipv4Of
        // would see no "address-data".
        ip.value(QStringLiteral("dns")).value<QDBusArgument>() >> servers;
        ip[QStringLiteral("dns")] = QVariant::fromValue(servers);
        QList<QVariantMap> addresses;
        ip.value(QStringLiteral("address-data")).value<QDBusArgument>() >> addresses;
        ip[QStringLiteral("address-data")] = QVariant::fromValue(addresses);
        device.applied = applied;
        // A second Reapply that reuses the version it read earlier is now refused.
        ++device.version;
        state.reapplied << device.interface;
    }

private:
    FakeState& state;
    QString path;
};

class TestNetworkManagerDns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void tunnelServersReplaceHandedOutOnes();
    void theNextStartPutsBackWhatAKilledRunTook();
    void aDeviceThatReconnectedIsLeftAlone();
    void aConnectionThatComesUpIsTakenToo();
    void chosenWhereNetworkManagerWritesTheFile_data();
    void chosenWhereNetworkManagerWritesTheFile();

private:
    // Looks up the connection that initTestCase opened under the name "client"; the code under
    // test talks to the bus through it.
    QDBusConnection client() { return QDBusConnection(QStringLiteral("client")); }
    /// An active ethernet device with DHCP, handing out `handedOut`.
    void addDevice(const QString& interface, const QStringList& handedOut);
    // Returns the ipv4 settings of the first device with that interface, or an empty map.
    QVariantMap ipv4Of(const QString& interface);

    // Holds the socket of the private bus; it is removed when the test object goes away.
    QTemporaryDir busDir;
    QProcess daemon;
    QThread serviceThread;
    FakeState state;
    // Also listed in `objects`, which owns it; kept separately so tests can set its mode.
    FakeDnsManager* dnsManager = nullptr;
    QList<QObject*> objects;
    // Replaced in init, so every test gets an empty directory for the record and resolver files.
    std::unique_ptr<QTemporaryDir> dir;
    // The record path lies in a "state" subdirectory that the test itself never creates.
    QString record;
};

// The types are registered before any connection exists, so QtDBus can marshal NmSettings and the
// lists in both directions.
void TestNetworkManagerDns::initTestCase()
{
    qRegisterMetaType<NmSettings>("NmSettings");
    qDBusRegisterMetaType<NmSettings>();
    qDBusRegisterMetaType<QList<uint>>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        QSKIP("dbus-daemon is missing (scripts/setup installs it)");
    // --print-address=1 writes the bus address to the child's stdout, and the next lines read it
    // back. --nofork keeps the daemon as this child, so terminate in cleanupTestCase reaches it.
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"),
                  QStringLiteral("--print-address=1"),
                  QStringLiteral("--address=unix:dir=") + busDir.path()});
    QVERIFY(daemon.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine(), 5000);
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("service"));
    QVERIFY(QDBusConnection::connectToBus(address, QStringLiteral("client")).isConnected());
    auto* manager = new FakeNetworkManager(state);
    dnsManager = new FakeDnsManager(state);
    objects << manager << dnsManager;
    const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties;
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/NetworkManager"), manager,
                                   exported));
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/NetworkManager/DnsManager"),
                                   dnsManager, exported));
    // Exports three device objects up front; addDevice fills state for paths 1, 2, … in order, so
    // only the first three devices it adds have an object answering.
    for (int i = 1; i <= 3; ++i) {
        const QString path = QStringLiteral("/org/freedesktop/NetworkManager/Devices/%1").arg(i);
        auto* device = new FakeDevice(state, path);
        objects << device;
        QVERIFY(service.registerObject(path, device, exported));
    }
    // Their own thread, so that the blocking calls under test find them answering.
    for (QObject* object : qAsConst(objects))
        object->moveToThread(&serviceThread);
    serviceThread.start();
    // Claims the well-known name last, so the name only appears once every object is registered.
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.NetworkManager")));
}

// The connections close first, then the thread stops, so no slot can still run when qDeleteAll
// deletes the objects.
void TestNetworkManagerDns::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    serviceThread.quit();
    serviceThread.wait(5000);
    qDeleteAll(objects);
    daemon.terminate();
    daemon.waitForFinished(5000);
}

// Locks because the service thread may still read the state.
void TestNetworkManagerDns::init()
{
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.devices.clear();
        state.reapplied.clear();
        dnsManager->modeValue = QStringLiteral("default");
    }
    dir.reset(new QTemporaryDir);
    record = dir->filePath(QStringLiteral("state/network-manager.json"));
    addDevice(QStringLiteral("uplink"), {QStringLiteral("192.168.1.1")});
}

// Numbers the path after the current count, so after init's clear uplink becomes Devices/1 and the
// next added device Devices/2.
void TestNetworkManagerDns::addDevice(const QString& interface, const QStringList& handedOut)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    FakeState::Device device;
    device.interface = interface;
    device.handedOut = handedOut;
    device.applied[QStringLiteral("connection")] = {
        {QStringLiteral("id"), interface},
        {QStringLiteral("type"), QStringLiteral("802-3-ethernet")}};
    device.applied[QStringLiteral("ipv4")] = {
        {QStringLiteral("method"), QStringLiteral("auto")},
        {QStringLiteral("dns"), QVariant::fromValue(QList<uint>{networkOrder("192.0.2.53")})},
        {QStringLiteral("ignore-auto-dns"), false},
        {QStringLiteral("address-data"),
         QVariant::fromValue(QList<QVariantMap>{
             {{QStringLiteral("address"), "192.0.2.10"}, {QStringLiteral("prefix"), 24u}}})}};
    device.applied[QStringLiteral("ipv6")] = {{QStringLiteral("method"), QStringLiteral("ignore")}};
    state.devices[QStringLiteral("/org/freedesktop/NetworkManager/Devices/%1")
                      .arg(state.devices.size() + 1)] = device;
}

QVariantMap TestNetworkManagerDns::ipv4Of(const QString& interface)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const FakeState::Device& device : qAsConst(state.devices)) {
        if (device.interface == interface)
            return device.applied.value(QStringLiteral("ipv4"));
    }
    return {};
}

// Starts with the default uplink device.
void TestNetworkManagerDns::tunnelServersReplaceHandedOutOnes()
{
    NetworkManagerDns manager(client(), record);
    QVERIFY(NetworkManagerDns::managesResolvConf(client()));
    QString error;
    QVERIFY2(manager.useTunnelResolvers(QStringLiteral("tun0"),
                                        {QHostAddress("10.8.0.1"), QHostAddress("fd00::53")},
                                        error),
             qPrintable(error));
    QCOMPARE(state.nameServers(), QStringList{"10.8.0.1"});
    // Only the servers changed: the rest came back as NetworkManager sent it.
    const QVariantMap ip = ipv4Of(QStringLiteral("uplink"));
    QCOMPARE(ip.value("address-data").value<QList<QVariantMap>>().value(0).value("address"),
             QVariant("192.0.2.10"));
    QCOMPARE(ip.value("method").toString(), QStringLiteral("auto"));
    // A renewal changes nothing: the connection ignores what DHCP hands out.
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // first() is Devices/1, the uplink.
        state.devices.first().handedOut = QStringList{"192.168.1.1", "198.18.1.53"};
    }
    bool rewritten = true;
    QVERIFY2(manager.keepTunnelResolvers(rewritten, error), qPrintable(error));
    // Nothing differed from what useTunnelResolvers set, so no rewrite is reported.
    QVERIFY(!rewritten);
    QCOMPARE(state.nameServers(), QStringList{"10.8.0.1"});

    bool changed = false;
    QVERIFY2(manager.restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QCOMPARE(state.nameServers(), (QStringList{"192.0.2.53", "192.168.1.1", "198.18.1.53"}));
    // A successful restore deletes the record.
    QVERIFY(!QFile::exists(record));
    QVERIFY2(manager.restore(changed, error), qPrintable(error));
    // With no record left, a second restore has nothing to undo.
    QVERIFY(!changed);
}

// Destroying NetworkManagerDns without restore stands for a killed process; the record file alone
// carries the original into the next instance.
void TestNetworkManagerDns::theNextStartPutsBackWhatAKilledRunTook()
{
    QString error;
    {
        NetworkManagerDns killed(client(), record);
        QVERIFY2(
            killed.useTunnelResolvers(QStringLiteral("tun0"), {QHostAddress("10.8.0.1")}, error),
            qPrintable(error));
        // A second call while the first holds keeps the true original.
        QVERIFY2(
            killed.useTunnelResolvers(QStringLiteral("tun0"), {QHostAddress("10.8.0.2")}, error),
            qPrintable(error));
    }
    // The tunnel's servers stayed applied after destruction.
    QCOMPARE(state.nameServers(), QStringList{"10.8.0.2"});
    NetworkManagerDns next(client(), record);
    bool changed = false;
    QVERIFY2(next.restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    QCOMPARE(state.nameServers(), (QStringList{"192.0.2.53", "192.168.1.1"}));
}

// Checks that restore leaves alone a device whose settings changed since the tunnel took them.
void TestNetworkManagerDns::aDeviceThatReconnectedIsLeftAlone()
{
    NetworkManagerDns manager(client(), record);
    QString error;
    QVERIFY2(manager.useTunnelResolvers(QStringLiteral("tun0"), {QHostAddress("10.8.0.1")}, error),
             qPrintable(error));
    // Reconnected: the profile's settings are applied afresh, with a static server of its own.
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        FakeState::Device& device = state.devices.first();
        QVariantMap& ip = device.applied[QStringLiteral("ipv4")];
        ip[QStringLiteral("dns")] = QVariant::fromValue(QList<uint>{networkOrder("192.0.2.99")});
        ip[QStringLiteral("ignore-auto-dns")] = false;
        // Bumping the version and changing the servers stands for NetworkManager applying the
        // profile again after a reconnect.
        ++device.version;
        // Cleared so the check below sees only what restore does.
        state.reapplied.clear();
    }
    bool changed = true;
    QVERIFY2(manager.restore(changed, error), qPrintable(error));
    // The device no longer carries what useTunnelResolvers set, so restore reports no change and
    // makes no Reapply call.
    QVERIFY(!changed);
    QVERIFY(state.reapplied.isEmpty());
    QCOMPARE(state.nameServers(), (QStringList{"192.0.2.99", "192.168.1.1"}));
}

void TestNetworkManagerDns::aConnectionThatComesUpIsTakenToo()
{
    NetworkManagerDns manager(client(), record);
    QString error;
    QVERIFY2(manager.useTunnelResolvers(QStringLiteral("tun0"), {QHostAddress("10.8.0.1")}, error),
             qPrintable(error));
    // wlan0 becomes Devices/2 and joins after the tunnel took uplink.
    addDevice(QStringLiteral("wlan0"), {QStringLiteral("172.16.0.1")});
    // Until keepTunnelResolvers runs, wlan0's own static and handed-out servers reach the file.
    QCOMPARE(state.nameServers(), (QStringList{"10.8.0.1", "192.0.2.53", "172.16.0.1"}));
    bool rewritten = false;
    QVERIFY2(manager.keepTunnelResolvers(rewritten, error), qPrintable(error));
    // keepTunnelResolvers took over the new device as well, so it reports a rewrite.
    QVERIFY(rewritten);
    // One tunnel server per active device, in device order.
    QCOMPARE(state.nameServers(), (QStringList{"10.8.0.1", "10.8.0.1"}));
    bool changed = false;
    QVERIFY2(manager.restore(changed, error), qPrintable(error));
    QCOMPARE(state.nameServers(),
             (QStringList{"192.0.2.53", "192.168.1.1", "192.0.2.53", "172.16.0.1"}));
}

// The Mode property decides the path: "default" means NetworkManager writes the file, "none" means
// it leaves the file alone.
void TestNetworkManagerDns::chosenWhereNetworkManagerWritesTheFile_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("throughNetworkManager");
    QTest::newRow("NetworkManager writes the file") << "default" << true;
    QTest::newRow("NetworkManager leaves the file alone") << "none" << false;
}

void TestNetworkManagerDns::chosenWhereNetworkManagerWritesTheFile()
{
    QFETCH(QString, mode);
    QFETCH(bool, throughNetworkManager);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Locked because the service thread reads modeValue in mode().
        dnsManager->modeValue = mode;
    }
    const QByteArray original("nameserver 192.168.1.1\nsearch lan.test\n");
    const ResolvConfPaths paths{dir->filePath(QStringLiteral("resolv.conf")),
                                dir->filePath(QStringLiteral("state/resolv.conf.saved"))};
    QFile file(paths.file);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(original);
    file.close();
    const std::unique_ptr<ResolverConfig> system = makeResolverConfig(paths, client());
    QString error;
    QVERIFY2(system->useTunnelResolvers(QStringLiteral("tun0"), {QHostAddress("10.8.0.1")}, error),
             qPrintable(error));
    // Through NetworkManager the devices carry the tunnel server; through the file they keep their
    // original settings.
    QCOMPARE(state.nameServers() == QStringList{"10.8.0.1"}, throughNetworkManager);
    QFile after(paths.file);
    QVERIFY(after.open(QIODevice::ReadOnly));
    // The file stays byte for byte as written only when NetworkManager holds the servers.
    QCOMPARE(after.readAll() == original, throughNetworkManager);
    bool changed = false;
    QVERIFY2(system->restore(changed, error), qPrintable(error));
    QVERIFY(changed);
    // Either way the devices end with their original servers.
    QCOMPARE(state.nameServers(), (QStringList{"192.0.2.53", "192.168.1.1"}));
}

QTEST_GUILESS_MAIN(TestNetworkManagerDns)
#include "test_network_manager_dns.moc"
