// The elevated restart as a desktop user meets it. A stand-in pkexec does what the real one does
// to the copy (the environment cleared, PKEXEC_UID set, the program run as root); the user is a
// throwaway account of this test, known only inside a mount namespace of its own.

#include "support/netns_fixture.h"
#include "support/program_run.h"
#include "support/xvfb_display.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane::test;

namespace {

const int RUN_LIMIT_MS = 30000;

/// As pkexec: only PKEXEC_UID and pkexec's own fixed variables survive, and the program runs as
/// root with root's full rights. Root's home is a stand-in (%1), so that a fault cannot write
/// into this machine's own.
const char STAND_IN_PKEXEC[] =
    "#!/bin/sh\n"
    "uid=$(id -u)\n"
    "exec /usr/bin/setpriv --reuid=0 --regid=0 --clear-groups -- /usr/bin/env -i "
    "PKEXEC_UID=\"$uid\" HOME='%1' USER=root LOGNAME=root SHELL=/bin/sh "
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$@\"\n";

bool writeFile(const QString& path, const QByteArray& data, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(data) == data.size() && file.setPermissions(permissions);
}

uid_t unusedUid()
{
    uid_t uid = 60000 + uid_t(::getpid() % 4000);
    while (::getpwuid(uid))
        ++uid;
    return uid;
}

} // namespace

class TestElevatedRestart : public QObject
{
    Q_OBJECT

    QTemporaryDir base;
    XvfbDisplay display;
    uid_t user = 0;

    QString home() const { return base.filePath("home"); }
    QString pkexec() const { return base.filePath("pkexec"); }
    QString rootHome() const { return base.filePath("root"); }

    /// Runs the probe as the throwaway user, from a plain desktop session of that user.
    QString runAsUser(const QStringList& arguments, int* exitCode)
    {
        const QString id = QString::number(user);
        QStringList command{
            "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount --bind \"$0\" /etc/passwd && exec \"$@\"", base.filePath("passwd"),
            // The user may become root only through the stand-in pkexec.
            "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
            "--inh-caps=+setuid,+setgid", "--ambient-caps=+setuid,+setgid", "--", "/usr/bin/env",
            "-i", "HOME=" + home(), "PATH=/usr/bin:/bin", "DISPLAY=" + display.display(),
            "XAUTHORITY=" + display.authorityFile(), "XDG_RUNTIME_DIR=" + base.filePath("run"),
            "KORVANE_TEST_PKEXEC=" + pkexec(), KORVANE_ELEVATION_PROBE};
        command << arguments;
        return QString::fromUtf8(runBounded(
            "unshare", command, QProcessEnvironment::systemEnvironment(), RUN_LIMIT_MS, exitCode));
    }

    bool makeFolder(const QString& path, uid_t owner, mode_t mode)
    {
        const QByteArray name = QFile::encodeName(path);
        return QDir().mkpath(path) && ::chown(name.constData(), owner, owner) == 0 &&
               ::chmod(name.constData(), mode) == 0;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0) {
            if (e2eRequired())
                QFAIL("needs root to play both the user and pkexec (KORVANE_REQUIRE_E2E=1)");
            QSKIP("needs root to play both the user and pkexec");
        }
        if (!XvfbDisplay::available())
            QSKIP("needs Xvfb (scripts/setup installs it)");
        QVERIFY(base.isValid());
        QVERIFY(QFile::setPermissions(base.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                       QFile::ExeOwner | QFile::ExeGroup |
                                                       QFile::ExeOther));
        user = unusedUid();
        QFile passwd("/etc/passwd");
        QVERIFY(passwd.open(QIODevice::ReadOnly));
        const QByteArray entry =
            QStringLiteral("korvane-desk:x:%1:%1::%2:/bin/sh\n").arg(user).arg(home()).toUtf8();
        QVERIFY(writeFile(base.filePath("passwd"), passwd.readAll() + entry,
                          QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY2(display.start(), qPrintable(display.lastError()));
    }

    void init()
    {
        QDir(home()).removeRecursively();
        QDir(base.filePath("run")).removeRecursively();
        QDir(rootHome()).removeRecursively();
        QVERIFY(makeFolder(home(), user, 0700));
        QVERIFY(makeFolder(base.filePath("run"), user, 0700));
        QVERIFY(makeFolder(rootHome(), 0, 0700));
        QVERIFY(writeFile(pkexec(), QString(STAND_IN_PKEXEC).arg(rootHome()).toUtf8(),
                          QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    }

    void copyKeepsTheUsersDisplayAndSettings()
    {
        int code = -1;
        runAsUser({"write", "fra", "token-of-the-user"}, &code);
        QCOMPARE(code, 0);

        const QString copy = runAsUser({}, &code);
        QCOMPARE(code, 0);
        // The copy runs as root on the user's display...
        QVERIFY2(copy.contains("copy uid: 0\n"), qPrintable(copy));
        QVERIFY2(copy.contains("copy platform: xcb\n"), qPrintable(copy));
        QVERIFY2(copy.contains("copy screen: 1024x768\n"), qPrintable(copy));
        // ...with the user's sign-in, language and choices.
        QVERIFY2(copy.contains("copy language: fra\n"), qPrintable(copy));
        QVERIFY2(copy.contains("copy token: token-of-the-user\n"), qPrintable(copy));
        QVERIFY2(copy.contains("copy email: user@example.org\n"), qPrintable(copy));
        QVERIFY2(copy.endsWith("elevated: yes\n"), qPrintable(copy));

        // What the copy changed, the user's own unelevated run finds.
        const QString shown = runAsUser({"show"}, &code);
        QCOMPARE(code, 0);
        QCOMPARE(shown,
                 QStringLiteral("user language: ger\nuser token: "
                                "token-of-the-elevated-copy\nuser email: user@example.org\n"));

        // Every file in the home is the user's own.
        QStringList files;
        QDirIterator it(home(),
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            struct stat st;
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
            QVERIFY2(st.st_uid == user && st.st_gid == user, qPrintable(path));
            files << QDir(home()).relativeFilePath(path);
        }
        QVERIFY2(files.contains(".config/KORVANE/KORVANE.conf"), qPrintable(files.join(' ')));
        QVERIFY2(files.contains(".local/share/KORVANE/keys/token.key"),
                 qPrintable(files.join(' ')));
    }

    void programCopyKeepsTheUsersSettings()
    {
        int code = -1;
        runAsUser({"write", "fra", "token-of-the-user"}, &code);
        QCOMPARE(code, 0);
        // Korvane itself as pkexec leaves it: root, a home of root's (a stand-in, so that a fault
        // cannot touch this machine's own), PKEXEC_UID. It runs without a
        // network and with a single-instance marker of its own (its own IPC namespace), so it
        // meets neither the machine's network nor another test's program.
        const QString id = QString::number(user);
        // A language handed over at start (the installer's way): the copy stores it.
        QTemporaryDir workingFolder;
        QVERIFY(writeFile(workingFolder.filePath("language.txt"), "spa",
                          QFile::ReadOwner | QFile::WriteOwner));
        ProgramRun copy;
        copy.process.setWorkingDirectory(workingFolder.path());
        QVERIFY(copy.start({"unshare", "--mount", "--propagation", "private", "--ipc", "--net",
                            "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/passwd && exec \"$@\"",
                            base.filePath("passwd"), "/usr/bin/env", "-u", "XDG_CONFIG_HOME", "-u",
                            "XDG_DATA_HOME", "PKEXEC_UID=" + id, "HOME=" + rootHome()}));
        QVERIFY(copy.log.waitFor(QStringLiteral("No saved sign-in could be resumed"),
                                 PROGRAM_START_LIMIT_MS));
        QVERIFY(copy.terminate());

        // The user's own run finds the language the copy stored, and the token still readable.
        QCOMPARE(runAsUser({"show"}, &code),
                 QStringLiteral("user language: spa\nuser token: token-of-the-user\n"
                                "user email: user@example.org\n"));
        QCOMPARE(code, 0);
        struct stat st;
        const QString settingsFile = home() + "/.config/KORVANE/KORVANE.conf";
        QCOMPARE(::lstat(QFile::encodeName(settingsFile).constData(), &st), 0);
        QCOMPARE(st.st_uid, user);
        QVERIFY(copy.log.waitFor("Elevated for the user " + id, 0));
        // Nothing went to root's own folders.
        QVERIFY(!QFile::exists(rootHome() + "/.config/KORVANE"));
        QVERIFY(!QFile::exists(rootHome() + "/.local/share/KORVANE"));
    }

    void copyFollowsNoLinkOutOfTheUsersFolders()
    {
        // The user points the settings folder at a folder only root may write.
        const QString rootOnly = base.filePath("root-only");
        QVERIFY(makeFolder(rootOnly, 0, 0700));
        QVERIFY(makeFolder(home() + "/.config", user, 0700));
        QVERIFY(QFile::link(rootOnly, home() + "/.config/KORVANE"));
        int code = -1;
        const QString copy = runAsUser({}, &code);
        QCOMPARE(code, 0);
        QVERIFY2(copy.endsWith("elevated: yes\n"), qPrintable(copy));
        QVERIFY(QDir(rootOnly)
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty());
    }

    void declinedElevationGoesOn_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("dismissed") << 126;
        QTest::newRow("not authorised") << 127;
    }

    void declinedElevationGoesOn()
    {
        QFETCH(int, answer);
        QVERIFY(writeFile(pkexec(), QStringLiteral("#!/bin/sh\nexit %1\n").arg(answer).toUtf8(),
                          QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        int code = -1;
        QCOMPARE(runAsUser({}, &code), QStringLiteral("elevated: no, going on\n"));
        QCOMPARE(code, 0);
    }
};

QTEST_GUILESS_MAIN(TestElevatedRestart)
#include "test_elevated_restart.moc"
