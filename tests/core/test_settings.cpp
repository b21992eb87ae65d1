/*
 * Exercises Settings against a real INI store inside temporary user folders, which init() empties
 * before each test. Tests drive Settings directly or through the probe program started by
 * runProbe. They then inspect the store through a separate QSettings, the key folder through lstat
 * and stat, and the probe's reported values and error text. The token may reach disk only as a
 * value beginning "v1:", sealed by LinuxDataProtection with a key file in the key folder. Damaged
 * stores, keys and language files must be handled without losing what the user had.
 */
#include "os/linux/linux_data_protection.h"
#include "probe_run.h"
#include "settings.h"
#include "support/temporary_user_dirs.h"

#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using korvane::Settings;

namespace {

// Distinct sample values, so a test can search raw file bytes and probe output for the plain token
// or email.
const QString TOKEN = QStringLiteral("eyJhbGciOi.test-token-of-the-owner.c2lnbmF0dXJl");
const QString EMAIL = QStringLiteral("owner@example.com");

// Raw bytes of a file, or an empty array when it cannot be opened, so a missing store compares as
// empty and contains() finds nothing in it.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Permission bits of the path itself (a link is not followed); 0 when it is missing.
mode_t modeOf(const QString& path)
{
    struct stat st;
    // Masking with 07777 keeps the permission and special bits but drops the file type, so a
    // folder made 0700 compares equal to mode_t(0700).
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/// The type and permission bits of the path itself; 0 when nothing is there.
mode_t lstatMode(const QString& path)
{
    struct stat st;
    // The file type is kept, so a FIFO or a symlink still gives a nonzero value;
    // damagedFilesLoseNothing only compares the result against zero.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

/// The store is replaced, not rewritten in place, at every write: a new inode tells a write.
ino_t inodeOf(const QString& path)
{
    struct stat st;
    // Unlike the helpers above this uses stat, which follows a link; a missing path gives 0.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Returns whether chmod succeeded, so callers can wrap it in QVERIFY; openStoreToOthers ignores
// the result.
bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

// Qt Test runs the private slots in declaration order, calling init() before each test, and all
// tests share one TemporaryUserDirs.
class TestSettings : public QObject
{
    Q_OBJECT

private:
    // Created once in initTestCase and emptied by init(); every path the tests touch is derived
    // from it.
    std::unique_ptr<korvane::test::TemporaryUserDirs> m_dirs;

    // Path where Settings keeps its INI store, as initTestCase confirms against QSettings' own
    // default.
    QString storeFile() const { return m_dirs->settingsFile(); }

    QVariant storedValue(const QString& key) const
    {
        // A fresh QSettings on each call, so the value reflects what is on disk rather than what a
        // Settings object holds.
        return QSettings(storeFile(), QSettings::IniFormat).value(key);
    }

    void writeStoredValues(const QVariantMap& values) const
    {
        // Keys are written exactly as given, bypassing Settings and its sealing of the token; the
        // QSettings destructor syncs them to disk before this returns.
        QSettings store(storeFile(), QSettings::IniFormat);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            store.setValue(it.key(), it.value());
    }

    /// Lets other users reach the store (as a home folder usually does) and run the probe;
    /// returns the probe's copy.
    QString openStoreToOthers() const
    {
        // Every folder from the temporary root down to the store, plus the key folder's parent,
        // becomes 0755 so another user can traverse them; the key folder itself keeps its own
        // mode.
        const QString dirs[] = {m_dirs->path(), m_dirs->configHome(), m_dirs->dataHome(),
                                QFileInfo(storeFile()).absolutePath(),
                                QFileInfo(m_dirs->keyFolder()).absolutePath()};
        for (const QString& dir : dirs)
            setMode(dir, 0755);
        setMode(storeFile(), 0644);
        const QString probe = m_dirs->path() + QStringLiteral("/settings_probe");
        // QFile::copy does not overwrite an existing file, so a probe left by an earlier test is
        // removed first.
        QFile::remove(probe);
        QFile::copy(korvane::test::probePath(), probe);
        // Made executable by everyone, since the probe runs as a different user in the root-only
        // tests.
        setMode(probe, 0755);
        return probe;
    }

private slots:
    void initTestCase()
    {
        m_dirs = std::make_unique<korvane::test::TemporaryUserDirs>();
        QVERIFY(m_dirs->isValid());
        // The application's default QSettings location must resolve to the same file the tests
        // read and write, otherwise direct reads would miss what Settings stores.
        QCOMPARE(QSettings(QStringLiteral("KORVANE"), QStringLiteral("KORVANE")).fileName(),
                 storeFile());
    }

    // Each test starts with no store, no key and no language file left over from the previous one.
    void init() { m_dirs->clear(); }

    // With no store, every getter yields its default (empty strings, false flags, first run true,
    // all protocols), and merely reading must not create the file.
    void emptyStoreGivesDefaults()
    {
        Settings settings;
        QCOMPARE(settings.serverName(), QString());
        QCOMPARE(settings.isAutoConnection(), false);
        QCOMPARE(settings.isAutoLocation(), false);
        QCOMPARE(settings.isKillSwitch(), false);
        QCOMPARE(settings.isBlockWhenDisconnected(), false);
        QCOMPARE(settings.isAllowLocalNetwork(), false);
        QCOMPARE(settings.isFirstRun(), true);
        QCOMPARE(settings.protocolTypes(), ALL_PROTOCOLS);
        QCOMPARE(settings.token(), QString());
        QCOMPARE(settings.getEmail(), QString());
        QCOMPARE(settings.getSelectedLanguage(), QString());
        QVERIFY2(!QFile::exists(storeFile()), "reading alone writes nothing");
    }

    void oneChangeWritesAllElevenKeys()
    {
        // A single setter on a temporary Settings writes the full set of eleven keys, filling the
        // unchanged ones with their defaults.
        Settings().setKillSwitch(true);
        QSettings store(storeFile(), QSettings::IniFormat);
        QStringList keys = store.allKeys();
        keys.sort();
        QCOMPARE(keys, QStringList({"email", "is_allow_local_network", "is_auto_connection",
                                    "is_auto_location", "is_block_when_disconnected",
                                    "is_first_run", "is_kill_switch", "protocol_type",
                                    "selected_language", "server_name", "token"}));
        QCOMPARE(store.value("is_kill_switch").toBool(), true);
        // 31 equals ALL_PROTOCOLS, as test_shared_types checks.
        QCOMPARE(store.value("protocol_type").toInt(), 31);
        QCOMPARE(store.value("is_first_run").toBool(), true);
        // An empty token is stored as an empty value, not sealed.
        QCOMPARE(store.value("token").toString(), QString());
    }

    void everyValueReadsBackAsHeld()
    {
        {
            Settings settings;
            settings.setServerName(QStringLiteral("Frankfurt #3"));
            settings.setAutoConnection(true);
            settings.setAutoLocation(true);
            settings.setKillSwitch(true);
            settings.setBlockWhenDisconnected(true);
            settings.setAllowLocalNetwork(true);
            settings.setIsFirstRun(false);
            settings.setProtocolTypes(ProtocolType::OpenVpnTcp);
            settings.setToken(TOKEN);
            settings.setEmail(EMAIL);
            settings.setSelectedLanguage(QStringLiteral("fra"));
        }
        Settings settings;
        QCOMPARE(settings.serverName(), QStringLiteral("Frankfurt #3"));
        QCOMPARE(settings.isAutoConnection(), true);
        QCOMPARE(settings.isAutoLocation(), true);
        QCOMPARE(settings.isKillSwitch(), true);
        QCOMPARE(settings.isBlockWhenDisconnected(), true);
        QCOMPARE(settings.isAllowLocalNetwork(), true);
        QCOMPARE(settings.isFirstRun(), false);
        QCOMPARE(settings.protocolTypes(), QFlags<ProtocolType>(ProtocolType::OpenVpnTcp));
        QCOMPARE(settings.token(), TOKEN);
        QCOMPARE(settings.getEmail(), EMAIL);
        QCOMPARE(settings.getSelectedLanguage(), QStringLiteral("fra"));
    }

    void storedProtocolsReadAsGiven_data()
    {
        // Whatever number is stored in protocol_type is returned unchanged, including 0; text that
        // is not a number reads as 0.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("OpenVPN UDP alone") << QVariant(4) << 4;
        QTest::newRow("no protocol at all") << QVariant(0) << 0;
        QTest::newRow("automatic") << QVariant(31) << 31;
        QTest::newRow("text that is no number") << QVariant(QStringLiteral("udp")) << 0;
    }

    void storedProtocolsReadAsGiven()
    {
        QFETCH(QVariant, stored);
        QFETCH(int, expected);
        // The value is written behind Settings' back, and then a fresh Settings reads it.
        writeStoredValues({{QStringLiteral("protocol_type"), stored}});
        QCOMPARE(int(Settings().protocolTypes()), expected);
    }

    void tokenIsStoredProtected()
    {
        // Nothing may depend on the caller's umask for the key's privacy.
        const mode_t oldUmask = ::umask(0);
        {
            Settings settings;
            settings.setEmail(EMAIL);
            settings.setToken(TOKEN);
        }
        ::umask(oldUmask);
        // The plain token must not appear anywhere in the file bytes; the stored value carries the
        // "v1:" prefix instead.
        QVERIFY(!fileBytes(storeFile()).contains(TOKEN.toUtf8()));
        QVERIFY(storedValue("token").toString().startsWith(QLatin1String("v1:")));
        // Even with umask 0, the key folder must end up 0700 and the 32-byte key file 0600, so
        // Settings has to set these modes itself.
        QCOMPARE(modeOf(m_dirs->keyFolder()), mode_t(0700));
        const QString keyFile = m_dirs->keyFolder() + QStringLiteral("/token.key");
        QCOMPARE(modeOf(keyFile), mode_t(0600));
        QCOMPARE(QFileInfo(keyFile).size(), qint64(32));
        // A fresh Settings opens the sealed value with the key file and gets the original token
        // back.
        QCOMPARE(Settings().token(), TOKEN);
    }

    // Eight threads each build their own LinuxDataProtection on a folder that does not yet exist
    // and seal at the same time. Every sealed value must open with one later reader, so all of
    // them must have used the same key. The folder must hold only token.key afterwards.
    void keyMadeByManyAtOnceIsOneKey()
    {
        const QString folder = m_dirs->path() + QStringLiteral("/race/keys");
        QVector<QString> sealed(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < sealed.size(); ++i) {
            // Each thread writes only its own slot of sealed, so no lock is needed; the joins
            // below complete before any slot is read.
            threads.emplace_back([&sealed, &folder, i] {
                sealed[i] = korvane::os::LinuxDataProtection(folder).protect(TOKEN);
            });
        }
        for (auto& thread : threads)
            thread.join();
        korvane::os::LinuxDataProtection reader(folder);
        for (const QString& value : sealed) {
            const auto opened = reader.unprotect(value);
            QCOMPARE(int(opened.status), int(korvane::os::IDataProtection::OpenStatus::Opened));
            QCOMPARE(opened.text, TOKEN);
        }
        // QDir::Hidden is included so that leftover dot-prefixed files would also be counted.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"token.key"});
    }

    void damagedTokenIsDropped_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("one byte changed") << "flip";
        QTest::newRow("truncated") << "truncate";
        QTest::newRow("protected under another key") << "foreign";
        QTest::newRow("not base64") << "garbage";
        QTest::newRow("tag alone") << "tag";
    }

    // Each row damages the stored token in one way. Loading must then log a warning, yield an
    // empty token and keep the email, and the next write of any key must clear the damaged value
    // from disk.
    void damagedTokenIsDropped()
    {
        QFETCH(QString, damage);
        {
            Settings settings;
            settings.setEmail(EMAIL);
            settings.setToken(TOKEN);
        }
        QString stored = storedValue("token").toString();
        if (damage == "flip") {
            // mid(3) drops the "v1:" prefix; flipping the lowest bit of the last decoded byte
            // keeps the length and the base64 form but changes the content.
            QByteArray raw = QByteArray::fromBase64(stored.mid(3).toLatin1());
            raw[raw.size() - 1] = char(raw.at(raw.size() - 1) ^ 0x01);
            stored = QStringLiteral("v1:") + QString::fromLatin1(raw.toBase64());
        } else if (damage == "truncate") {
            // Dropping eight characters shortens the base64 text.
            stored.chop(8);
        } else if (damage == "foreign") {
            // Sealed with a key in a different folder, so the format is right but this store's key
            // cannot open it.
            korvane::os::LinuxDataProtection other(m_dirs->path() + QStringLiteral("/other"));
            stored = other.protect(TOKEN);
            QVERIFY(stored.startsWith(QLatin1String("v1:")));
        } else if (damage == "garbage") {
            stored = QStringLiteral("v1:%%not*base64%%");
        } else if (damage == "tag") {
            stored = QStringLiteral("v1:");
        }
        writeStoredValues({{QStringLiteral("token"), stored}});

        // QTest::ignoreMessage also fails the test if the warning never appears while Settings
        // loads.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stored token could not be opened"));
        Settings settings;
        QCOMPARE(settings.token(), QString());
        QCOMPARE(settings.getEmail(), EMAIL);
        // Changing an unrelated setting triggers a write, which must store the token as empty.
        settings.setKillSwitch(true);
        QCOMPARE(storedValue("token").toString(), QString());
    }

    // A plain token from the store is used as it is and left untouched on load; only the next
    // write, of any key, replaces it with a sealed value that still opens to the same text.
    void legacyPlainTokenIsProtectedAtNextWrite()
    {
        const QString legacy = QStringLiteral("legacy-plain-token-0123456789");
        writeStoredValues({{QStringLiteral("token"), legacy}, {QStringLiteral("email"), EMAIL}});
        Settings settings;
        QCOMPARE(settings.token(), legacy);
        QCOMPARE(storedValue("token").toString(), legacy);

        settings.setAutoConnection(true);
        QVERIFY(!fileBytes(storeFile()).contains(legacy.toUtf8()));
        QVERIFY(storedValue("token").toString().startsWith(QLatin1String("v1:")));
        QCOMPARE(Settings().token(), legacy);
    }

    // Every write is synced to disk: setting the token the store holds sealed writes nothing,
    // while a plain one of an earlier build, or another token, is written.
    void sealedTokenIsNotWrittenAgain_data()
    {
        QTest::addColumn<bool>("storedSealed");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("written");
        QTest::newRow("same token, sealed") << true << TOKEN << false;
        QTest::newRow("same token, plain") << false << TOKEN << true;
        QTest::newRow("another token") << true << QStringLiteral("another-token-0123") << true;
    }
    void sealedTokenIsNotWrittenAgain()
    {
        QFETCH(bool, storedSealed);
        QFETCH(QString, token);
        QFETCH(bool, written);
        // The store starts with the token either sealed by Settings or written in plain form
        // directly.
        if (storedSealed)
            Settings().setToken(TOKEN);
        else
            writeStoredValues({{QStringLiteral("token"), TOKEN}});
        // Every write replaces the file, so a changed inode shows that setToken wrote; the first
        // call must write only when the token or its stored form differs.
        const ino_t stored = inodeOf(storeFile());

        Settings settings;
        settings.setToken(token);
        QCOMPARE(inodeOf(storeFile()) != stored, written);
        QVERIFY(storedValue("token").toString().startsWith(QLatin1String("v1:")));
        const ino_t afterFirst = inodeOf(storeFile());
        // Once the token is sealed, a second call with the same token must write nothing, in every
        // row.
        settings.setToken(token);
        QCOMPARE(inodeOf(storeFile()), afterFirst);
        QCOMPARE(Settings().token(), token);
    }

    void untrustedKeyPlaceIsRefused_data()
    {
        QTest::addColumn<QString>("place");
        QTest::newRow("key file is a link") << "file-link";
        QTest::newRow("key folder is a link") << "folder-link";
        QTest::newRow("key folder open to others") << "open-folder";
    }

    // Each row plants a key place that must be refused. The token is then kept in memory for the
    // session only: the store gets an empty token, nothing is created in elsewhere, and the plain
    // text never reaches the file.
    void untrustedKeyPlaceIsRefused()
    {
        QFETCH(QString, place);
        const QString keyFolder = m_dirs->keyFolder();
        const QString elsewhere = m_dirs->path() + QStringLiteral("/elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(QFileInfo(keyFolder).absolutePath()));
        if (place == "file-link") {
            QVERIFY(QDir().mkpath(keyFolder));
            QVERIFY(setMode(keyFolder, 0700));
            // The key file is a symlink to a file that does not exist yet in elsewhere; a write
            // that followed it would create planted.key there.
            QVERIFY(QFile::link(elsewhere + QStringLiteral("/planted.key"),
                                keyFolder + QStringLiteral("/token.key")));
        } else if (place == "folder-link") {
            // The whole key folder is a link to a folder whose mode is 0700, so checking the mode
            // alone would accept it.
            QVERIFY(setMode(elsewhere, 0700));
            QVERIFY(QFile::link(elsewhere, keyFolder));
        } else {
            QVERIFY(QDir().mkpath(keyFolder));
            // A real key folder, but readable and searchable by others.
            QVERIFY(setMode(keyFolder, 0755));
        }

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("token could not be protected"));
        Settings settings;
        settings.setToken(TOKEN);
        QCOMPARE(settings.token(), TOKEN);
        QCOMPARE(storedValue("token").toString(), QString());
        QVERIFY(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        QVERIFY(!fileBytes(storeFile()).contains(TOKEN.toUtf8()));
    }

    void unreadableStoreIsNotOverwritten_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a folder in its place") << "folder";
        QTest::newRow("no read permission") << "unreadable";
    }

    // The store cannot be read, either because a folder sits in its place or because the file has
    // no permissions. Settings must warn, keep a change in memory, and refuse to overwrite what it
    // could not read.
    void unreadableStoreIsNotOverwritten()
    {
        QFETCH(QString, kind);
        QVERIFY(QDir().mkpath(QFileInfo(storeFile()).absolutePath()));
        const QByteArray content = "[General]\nemail=keep@example.com\nserver_name=Paris\n";
        if (kind == "folder") {
            // mkpath on the store's own path leaves a folder where the file belongs.
            QVERIFY(QDir().mkpath(storeFile()));
        } else {
            QFile file(storeFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            file.close();
            if (kind == "unreadable") {
                if (::geteuid() == 0)
                    QSKIP("root reads any file, so the store cannot be made unreadable");
                QVERIFY(setMode(storeFile(), 0));
            }
        }

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("settings store could not be read"));
        Settings settings;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("the change is not written"));
        settings.setEmail(QStringLiteral("new@example.com"));
        QCOMPARE(settings.getEmail(), QStringLiteral("new@example.com"));

        if (kind == "folder") {
            QVERIFY(QFileInfo(storeFile()).isDir());
        } else {
            // Read permission is restored only so the test can check that the content is byte for
            // byte what was written.
            QVERIFY(setMode(storeFile(), 0600));
            QCOMPARE(fileBytes(storeFile()), content);
        }
    }

    // storeSetAside means the store is moved to a .damaged-* copy and replaced by defaults, and
    // tokenKept means an unusable key leaves the sealed token untouched. markerLeft means
    // language.txt still exists after the run, and language is the startup language the probe
    // reports. "eng" is expected only where the store, with its stored "fra", is set aside.
    void damagedFilesLoseNothing_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("storeSetAside");
        QTest::addColumn<bool>("tokenKept");
        QTest::addColumn<bool>("markerLeft");
        QTest::addColumn<QString>("language");
        QTest::newRow("store of stray text") << "stray-text" << true << false << false << "eng";
        QTest::newRow("store of binary bytes") << "binary" << true << false << false << "eng";
        QTest::newRow("store with a broken section")
            << "broken-section" << true << false << false << "eng";
        QTest::newRow("store with a byte-order mark") << "bom" << false << false << false << "fra";
        QTest::newRow("key file open to others") << "key-0644" << false << true << false << "fra";
        QTest::newRow("key folder is a link")
            << "key-folder-link" << false << true << false << "fra";
        QTest::newRow("key file missing") << "key-missing" << false << true << false << "fra";
        QTest::newRow("language.txt is a FIFO") << "fifo" << false << false << true << "fra";
        QTest::newRow("language.txt links to /dev/zero")
            << "dev-zero" << false << false << true << "fra";
        QTest::newRow("language.txt links to a file naming spa")
            << "link-spa" << false << false << true << "fra";
        QTest::newRow("language.txt is large") << "large" << false << false << false << "fra";
    }

    // The probe runs in work with the locale forced to C, after one piece (store, key or
    // language.txt) is damaged. A regular language.txt, even a large one, is removed; a FIFO or a
    // link is left alone, and the stored "fra" still wins.
    void damagedFilesLoseNothing()
    {
        QFETCH(QString, damage);
        QFETCH(bool, storeSetAside);
        QFETCH(bool, tokenKept);
        QFETCH(bool, markerLeft);
        QFETCH(QString, language);
        {
            // A valid store with an email, the language "fra" and a sealed token is written first;
            // each row then damages one piece of it.
            Settings settings;
            settings.setEmail(EMAIL);
            settings.setSelectedLanguage(QStringLiteral("fra"));
            settings.setToken(TOKEN);
        }
        const QString work = m_dirs->path() + QStringLiteral("/work");
        // work is emptied so that language.txt exists only when a row creates it.
        QDir(work).removeRecursively();
        QVERIFY(QDir().mkpath(work));
        const QString marker = work + QStringLiteral("/language.txt");
        const QString keyFolder = m_dirs->keyFolder();
        const QString keyFile = keyFolder + QStringLiteral("/token.key");
        const QString spaFile = m_dirs->path() + QStringLiteral("/spa.txt");
        QByteArray damagedStore;
        if (damage == "stray-text")
            damagedStore = "lorem ipsum dolor\nsit amet, email keep@example.com\n";
        else if (damage == "binary")
            damagedStore = QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
        else if (damage == "broken-section")
            damagedStore = "[General]\nemail=keep@example.com\n[broken\nis_kill_switch=true\n";
        if (!damagedStore.isEmpty()) {
            QFile file(storeFile());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(damagedStore);
        } else if (damage == "bom") {
            const QByteArray store = fileBytes(storeFile());
            QFile file(storeFile());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Prepends the UTF-8 byte-order mark to the intact store; this row expects the store
            // to still be read, not set aside.
            file.write("\xef\xbb\xbf" + store);
        } else if (damage == "key-0644") {
            QVERIFY(setMode(keyFile, 0644));
        } else if (damage == "key-folder-link") {
            const QString moved = m_dirs->path() + QStringLiteral("/moved-keys");
            // The real key folder is moved and a link put in its place, so the key itself is
            // intact but is reached through a link.
            QVERIFY(QDir().rename(keyFolder, moved));
            QVERIFY(QFile::link(moved, keyFolder));
        } else if (damage == "key-missing") {
            QVERIFY(QFile::remove(keyFile));
        } else if (damage == "fifo") {
            // A FIFO with no writer; opening it for reading would block, yet the probe is expected
            // to finish.
            QCOMPARE(::mkfifo(QFile::encodeName(marker).constData(), 0600), 0);
        } else if (damage == "dev-zero") {
            // Reading /dev/zero never reaches an end, so the content must not be read to the end.
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), marker));
        } else if (damage == "link-spa") {
            QFile spa(spaFile);
            QVERIFY(spa.open(QIODevice::WriteOnly));
            spa.write("spa");
            spa.close();
            QVERIFY(QFile::link(spaFile, marker));
        } else if (damage == "large") {
            QFile large(marker);
            QVERIFY(large.open(QIODevice::WriteOnly));
            // 64 << 20 is 64 MiB; after seek(0) the file begins with "spa" and the rest is zero
            // bytes.
            QVERIFY(large.resize(64 << 20));
            QVERIFY(large.seek(0));
            large.write("spa");
        }
        // Captured now so the test can later check that a kept token was left exactly as it was.
        const QString sealed = storedValue("token").toString();
        const QDir storeFolder = QFileInfo(storeFile()).absoluteDir();
        const QString storeName = QFileInfo(storeFile()).fileName();

        QProcessEnvironment env = m_dirs->environment();
        // LANGUAGE is removed and the other locale variables are set to C, so the environment
        // cannot supply a language of its own.
        env.remove(QStringLiteral("LANGUAGE"));
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
            env.insert(QString::fromLatin1(name), QStringLiteral("C"));
        const auto run = korvane::test::runProbe(korvane::test::probePath(),
                                                 {QStringLiteral("startup-language")}, env, work);
        // The probe must exit cleanly and log no write failure, and its error output must never
        // contain the plain token.
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errors));
        QVERIFY2(!run.errors.contains("could not be written"), qPrintable(run.errors));
        QVERIFY(!run.errors.contains(TOKEN));
        QCOMPARE(run.values.value("language"), language);

        // A set-aside store is expected under the store's name with a .damaged- suffix, in the
        // same folder.
        const QStringList copies =
            storeFolder.entryList({storeName + QStringLiteral(".damaged-*")}, QDir::Files);
        if (storeSetAside) {
            // The damaged text is kept whole beside a store of defaults, and the log says where.
            QCOMPARE(copies.size(), 1);
            QCOMPARE(fileBytes(storeFolder.filePath(copies.first())), damagedStore);
            QVERIFY2(run.errors.contains(storeFolder.filePath(copies.first())),
                     qPrintable(run.errors));
            // The replacement store holds defaults: no email, all protocols, first run again, and
            // no token.
            QCOMPARE(storedValue("email").toString(), QString());
            QCOMPARE(storedValue("protocol_type").toInt(), 31);
            QCOMPARE(storedValue("is_first_run").toBool(), true);
            QCOMPARE(run.values.value("token"), QString());
            return;
        }
        QVERIFY(copies.isEmpty());
        QCOMPARE(storedValue("email").toString(), EMAIL);
        // lstatMode does not follow links, so a link left at the marker path counts as present
        // even when it points to something unreadable.
        QCOMPARE(lstatMode(marker) != 0, markerLeft);
        if (!tokenKept) {
            QCOMPARE(run.values.value("token"), TOKEN);
            return;
        }
        // Unusable key: the token stays in the store as it was, and is not used.
        QCOMPARE(run.values.value("token"), QString());
        QCOMPARE(storedValue("token").toString(), sealed);
        QVERIFY2(run.errors.contains("kept in the store"), qPrintable(run.errors));

        // A new sign-in replaces it; it is stored when the key can be made anew.
        const QString newToken = QStringLiteral("eyJhbGciOi.token-of-the-new-sign-in.c2ln");
        // A second probe run signs in, which must replace the sealed value and never write the new
        // token in plain form.
        const auto signIn = korvane::test::runProbe(
            korvane::test::probePath(), {QStringLiteral("sign-in"), newToken}, env, work);
        QVERIFY2(signIn.finished && signIn.exitCode == 0, qPrintable(signIn.errors));
        QVERIFY(storedValue("token").toString() != sealed);
        QVERIFY(!fileBytes(storeFile()).contains(newToken.toUtf8()));
        // Only when the key file was missing can a new key be made; with a 0644 key file or a
        // linked key folder, a fresh Settings still reads an empty token.
        QCOMPARE(Settings().token(), damage == "key-missing" ? newToken : QString());
    }

    // The store is opened to others while the key folder keeps its own mode, so another user's
    // probe reads the email but gets no token, and never prints it.
    void otherUserCannotOpenToken()
    {
        if (::geteuid() != 0)
            QSKIP("running the probe as the user nobody needs root");
        {
            Settings settings;
            settings.setEmail(EMAIL);
            settings.setToken(TOKEN);
        }
        const QString probe = openStoreToOthers();
        const auto run = korvane::test::runProbe(probe, {QStringLiteral("read")},
                                                 m_dirs->environment(), m_dirs->path(), true);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errors));
        QCOMPARE(run.values.value("email"), EMAIL);
        QCOMPARE(run.values.value("token"), QString());
        QVERIFY(!run.errors.contains(TOKEN));
    }

    // The other user can read the 0644 store but not replace it. The probe keeps its new email in
    // memory, logs the write failure and leaves the file bytes unchanged, so a fresh Settings
    // still gets the original email and token.
    void readOnlyStoreLosesNothing()
    {
        if (::geteuid() != 0)
            QSKIP("running the probe as the user nobody needs root");
        {
            Settings settings;
            settings.setEmail(EMAIL);
            settings.setToken(TOKEN);
        }
        const QString probe = openStoreToOthers();
        const QByteArray before = fileBytes(storeFile());
        const auto run = korvane::test::runProbe(
            probe, {QStringLiteral("set-email"), QStringLiteral("intruder@example.com")},
            m_dirs->environment(), m_dirs->path(), true);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errors));
        QCOMPARE(run.values.value("email"), QStringLiteral("intruder@example.com"));
        QVERIFY2(run.errors.contains("settings could not be written"), qPrintable(run.errors));
        QCOMPARE(fileBytes(storeFile()), before);
        Settings settings;
        QCOMPARE(settings.getEmail(), EMAIL);
        QCOMPARE(settings.token(), TOKEN);
    }

    // Last: Qt keeps the changes of a failed write and offers them again to the next writer.
    void failedWriteIsLogged()
    {
        Settings settings;
        // A plain file where the store's folder belongs: even root cannot write the store.
        QVERIFY(QDir().mkpath(m_dirs->configHome()));
        // Opening write-only creates an empty file at the store folder's path, so that folder
        // cannot be created.
        QFile blocker(QFileInfo(storeFile()).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("settings could not be written"));
        settings.setServerName(QStringLiteral("Oslo"));
        // The value is still held in memory after the logged failure.
        QCOMPARE(settings.serverName(), QStringLiteral("Oslo"));
    }
};

// Supplies main with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
