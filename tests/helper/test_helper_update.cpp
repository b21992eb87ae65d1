// The helper's update method on a private system bus with the real polkitd (tools/sysbus), in a
// network namespace of the test's own: the package handed over open by an unprivileged caller,
// polkit's own action for it, and every hostile package refused with the helper's copy gone and
// no install started. The install itself is tried on the installed package (scripts/test-package).

#include "support/netns_fixture.h"
#include "support/update_publisher.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using korvane::test::UpdatePublisher;

namespace {

// The bus name the helper must own before initTestCase lets any test call it.
const QString helperName = QStringLiteral("com.korvane.Helper1");

// Runs a program for up to 30 s and returns its trimmed standard output. If the program is missing
// or fails, the result may be empty; standard error is not read.
QString run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(30000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// Used to pick an architecture that surely differs from this machine's for the "another
// architecture" row.
QString machineArchitecture()
{
    return run(QStringLiteral("/usr/bin/dpkg"), {QStringLiteral("--print-architecture")});
}

} // namespace

// One helper process serves all tests. It is started in initTestCase and stopped in
// cleanupTestCase, and its standard error builds up in m_helperLog. QtTest runs the slots in the
// order declared, so the last test counts the refusals left by the table test before it.
class TestHelperUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void refusesWhatIsNotALaterPackageOfOurs_data();
    void refusesWhatIsNotALaterPackageOfOurs();
    void reportsNoInstallOnRecord();
    void refusalsAreLoggedOncePerCallerAndReason();

private:
    QStringList callAs(const QString& uid, const QStringList& arguments);
    // Passed to the helper as its update folder; each table row checks that no copy of the package
    // is left there.
    QString updateFolder() const { return m_work.path() + QStringLiteral("/update"); }

    QTemporaryDir m_work;
    UpdatePublisher m_publisher;
    QProcess m_helper;
    QByteArray m_helperLog; ///< what the helper wrote to its standard error, also passed on
    // Uids taken from the environment: m_allowed may install updates through polkit, and m_denied
    // may not.
    QString m_allowed;
    QString m_denied;
};

void TestHelperUpdate::initTestCase()
{
    // When the private bus cannot be set up, the test is skipped, or it fails if the end-to-end
    // run is required.
    const QString reason = qEnvironmentVariable("KORVANE_SYSBUS_UNAVAILABLE");
    if (!reason.isEmpty()) {
        if (korvane::test::e2eRequired())
            QFAIL(qPrintable(reason + QStringLiteral(" (KORVANE_REQUIRE_E2E=1)")));
        QSKIP(qPrintable(reason));
    }
    // The helper clears tunnel leftovers at its start: only ever inside the run's namespace.
    QVERIFY2(!qEnvironmentVariable("KORVANE_NETNS").isEmpty(), "not inside a test namespace");
    // Stops the run if the current network namespace is the host's, since the helper clears tunnel
    // leftovers when it starts.
    korvane::test::assertNotHostNetns();
    QVERIFY(m_work.isValid());
    // The callers open the packages themselves.
    QFile::setPermissions(m_work.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                             QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                             QFileDevice::ExeGroup);
    m_allowed = qEnvironmentVariable("KORVANE_TEST_ALLOWED_UID");
    m_denied = qEnvironmentVariable("KORVANE_TEST_DENIED_UID");
    QVERIFY(!m_allowed.isEmpty() && !m_denied.isEmpty());
    // The publisher must exist before its public key is handed to the helper below.
    QVERIFY2(m_publisher.create(), qPrintable(m_publisher.errorString()));

    // The helper inherits the test's environment and trusts only the publisher's key. Packages
    // signed as Publisher therefore verify, and those signed as Impostor do not.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVANE_UPDATE_KEY"),
               QString::fromLatin1(m_publisher.publicKeyText()));
    env.insert(QStringLiteral("KORVANE_HELPER_UPDATE_DIR"), updateFolder());
    env.insert(QStringLiteral("KORVANE_RESOLV_CONF"),
               m_work.path() + QStringLiteral("/resolv.conf"));
    env.insert(QStringLiteral("KORVANE_STATE_DIR"), m_work.path() + QStringLiteral("/state"));
    m_helper.setProcessEnvironment(env);
    // Standard output goes straight to the test's output. Standard error stays with the QProcess,
    // so the slot below can both keep it and pass it on.
    m_helper.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    connect(&m_helper, &QProcess::readyReadStandardError, this, [this] {
        const QByteArray text = m_helper.readAllStandardError();
        m_helperLog += text;
        fwrite(text.constData(), 1, size_t(text.size()), stderr);
    });
    m_helper.start(QStringLiteral(KORVANE_BINARY_DIR "/helper/korvane-helper"),
                   {QStringLiteral("--runtime-dir"), m_work.path() + QStringLiteral("/state")});
    QVERIFY(m_helper.waitForStarted(5000));
    QDBusConnectionInterface* bus = QDBusConnection::systemBus().interface();
    QVERIFY(bus);
    // Polls for up to 10 s until the helper has taken its bus name; a call made before that would
    // find no such service.
    QTRY_VERIFY_WITH_TIMEOUT(bus->isServiceRegistered(helperName).value(), 10000);
}

void TestHelperUpdate::cleanupTestCase()
{
    if (m_helper.state() == QProcess::NotRunning)
        return;
    // Asks the helper to stop and kills it only if it has not exited within 10 s.
    m_helper.terminate();
    if (!m_helper.waitForFinished(10000))
        m_helper.kill();
    m_helper.waitForFinished(5000);
}

QStringList TestHelperUpdate::callAs(const QString& uid, const QStringList& arguments)
{
    QProcess p;
    // Runs helper_call from the test's own folder under the given uid and gid with no extra
    // groups, so the helper and polkit judge a caller who is not root.
    p.start(QStringLiteral("setpriv"),
            QStringList{QStringLiteral("--reuid=") + uid, QStringLiteral("--regid=") + uid,
                        QStringLiteral("--clear-groups"), QStringLiteral("--"),
                        QCoreApplication::applicationDirPath() + QStringLiteral("/helper_call")} +
                arguments);
    p.waitForFinished(60000);
    // Splitting with SkipEmptyParts drops the empty piece after the final newline, so one reply
    // gives exactly one line.
    return QString::fromUtf8(p.readAllStandardOutput())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestHelperUpdate::refusesWhatIsNotALaterPackageOfOurs_data()
{
    QTest::addColumn<QString>("caller");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("architecture");
    QTest::addColumn<int>("signer");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("answer");

    // The signer is stored as an int and turned back with UpdatePublisher::Signer(signer) when the
    // package is written.
    const int publisher = int(UpdatePublisher::Signer::Publisher);
    const int impostor = int(UpdatePublisher::Signer::Impostor);
    const QString refused =
        QStringLiteral("error com.korvane.Helper1.Error.InvalidArgument Update refused: ");
    // Whether korvane is installed here or not, an older version is never taken.
    const QString installed =
        run(QStringLiteral("/usr/bin/dpkg-query"),
            {QStringLiteral("--show"), QStringLiteral("--showformat=${Version}"),
             QStringLiteral("korvane")});
    // When dpkg-query prints nothing, korvane is taken as not installed and a different refusal is
    // expected for the older version.
    const QString older =
        installed.isEmpty()
            ? QStringLiteral("korvane is not installed, so there is nothing to update")
            : QStringLiteral("Version 0.0.1-1 is not later than the installed %1").arg(installed);
    // With no damage, the denied uid is refused by polkit with NotAuthorized.
    QTest::newRow("an administrator's password not given")
        << "denied"
        << "korvane"
        << "99.0.0-1"
        << "" << publisher << ""
        << "error com.korvane.Helper1.Error.NotAuthorized Not authorized to install an update:";
    // The denied uid still gets InvalidArgument here, so the signature size is checked before
    // polkit is asked.
    QTest::newRow("a signature of the wrong size, before polkit is asked")
        << "denied"
        << "korvane"
        << "99.0.0-1"
        << "" << publisher << "short signature"
        << "error com.korvane.Helper1.Error.InvalidArgument Update refused: the signature is not "
           "64 bytes";
    QTest::newRow("signed by another key")
        << "allowed"
        << "korvane"
        << "99.0.0-1"
        << "" << impostor << "" << refused + "The signature does not match the publisher's key";
    QTest::newRow("changed after signing")
        << "allowed"
        << "korvane"
        << "99.0.0-1"
        << "" << publisher << "append"
        << refused + "The signature does not match the publisher's key";
    QTest::newRow("another package")
        << "allowed"
        << "korvane-other"
        << "99.0.0-1"
        << "" << publisher << "" << refused + "The package is korvane-other, not korvane";
    // Picks arm64 unless the machine is arm64, then amd64. The answer is matched only as a prefix,
    // so the rest of the message may name either one.
    QTest::newRow("another architecture")
        << "allowed"
        << "korvane"
        << "99.0.0-1" << (machineArchitecture() == QLatin1String("arm64") ? "amd64" : "arm64")
        << publisher << "" << refused + "The package is built for";
    QTest::newRow("an older version") << "allowed"
                                      << "korvane"
                                      << "0.0.1-1"
                                      << "" << publisher << "" << refused + older;
    // 536870912 bytes is 512 MiB, and the damage below makes the file 600 MiB.
    QTest::newRow("larger than the bound")
        << "allowed"
        << "korvane"
        << "99.0.0-1"
        << "" << publisher << "oversized" << refused + "The package is larger than 536870912 bytes";
    QTest::newRow("not a file") << "allowed"
                                << "korvane"
                                << "99.0.0-1"
                                << "" << publisher << "folder"
                                << refused + "The package is not a regular file";
}

void TestHelperUpdate::refusesWhatIsNotALaterPackageOfOurs()
{
    QFETCH(QString, caller);
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, architecture);
    QFETCH(int, signer);
    QFETCH(QString, damage);
    QFETCH(QString, answer);

    const QString package = m_work.path() + QStringLiteral("/offered.deb");
    UpdatePublisher::Package offered;
    offered.name = name;
    offered.version = version;
    offered.architecture = architecture;
    QVERIFY2(m_publisher.writePackage(package, offered, UpdatePublisher::Signer(signer)),
             qPrintable(m_publisher.errorString()));
    QString handedOver = package;
    QFile signature(package + QStringLiteral(".sig"));
    // Cuts the signature to 63 bytes, one short of the 64 the helper requires.
    if (damage == QLatin1String("short signature")) {
        QVERIFY(signature.resize(63));
    } else if (damage == QLatin1String("append")) {
        QFile file(package);
        // Adds one byte after signing, so the signature no longer matches the contents.
        QVERIFY(file.open(QIODevice::Append) && file.write("\n") == 1);
    } else if (damage == QLatin1String("oversized")) {
        // Sparse: nothing of it is written, and the helper reads none of it.
        QFile file(package);
        // 600 × 1024 × 1024 = 629145600 bytes, above the 536870912 bound.
        QVERIFY(file.resize(600LL * 1024 * 1024));
    } else if (damage == QLatin1String("folder")) {
        // Hands over the work folder itself in place of the package file.
        handedOver = m_work.path();
    }
    // The caller runs under another uid and opens the files itself, so both must be readable by
    // others.
    QFile::setPermissions(package, QFile::permissions(package) | QFileDevice::ReadOther);
    QFile::setPermissions(signature.fileName(),
                          QFile::permissions(signature.fileName()) | QFileDevice::ReadOther);

    const QString uid = caller == QLatin1String("allowed") ? m_allowed : m_denied;
    // The argument prefixes match D-Bus type codes: h for a Unix file descriptor and ay for a byte
    // array.
    const QStringList lines =
        callAs(uid, {QStringLiteral("InstallUpdate"), QStringLiteral("h@") + handedOver,
                     QStringLiteral("ay@") + signature.fileName()});
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(answer), qPrintable(lines.first()));
    // Nothing of it is kept and no install was started.
    QVERIFY(!QFile::exists(updateFolder() + QStringLiteral("/korvane-update.deb")));
    // "reply none" followed by two empty fields: there is no install on record, so no refused
    // package started one.
    QCOMPARE(callAs(m_allowed, {QStringLiteral("UpdateOutcome")}),
             QStringList{QStringLiteral("reply none  ")});
    // Removes both files so the next row writes its package afresh.
    QFile::remove(package);
    QFile::remove(signature.fileName());
}

void TestHelperUpdate::reportsNoInstallOnRecord()
{
    // Anyone may ask how the last install went, without a password.
    QCOMPARE(callAs(m_denied, {QStringLiteral("UpdateOutcome")}),
             QStringList{QStringLiteral("reply none  ")});
}

void TestHelperUpdate::refusalsAreLoggedOncePerCallerAndReason()
{
    // The table above refused the allowed user's packages again and again, and the denied user
    // once by polkit and once before polkit was asked: one line per caller and reason, naming
    // the caller's uid (the bus's name for a caller that left before its uid was looked up).
    const auto count = [this](const QString& text) {
        return QString::fromLocal8Bit(m_helperLog).count(text);
    };
    // Waits for the asynchronous standard error output, then expects two argument refusals: the
    // allowed uid's many, logged once, and the denied uid's signature refusal.
    QTRY_COMPARE(count(QStringLiteral("(argument refused)")), 2);
    QCOMPARE(count(QStringLiteral("Refused a call of uid %1 (argument refused)").arg(m_allowed)),
             1);
    QCOMPARE(count(QStringLiteral("Refused a call of uid %1 (not authorized)").arg(m_denied)), 1);
    // Three lines in all, the two argument refusals and one polkit refusal, so a repeated refusal
    // for the same caller and reason adds no line.
    QCOMPARE(count(QStringLiteral("Refused a call")), 3);
}

QTEST_GUILESS_MAIN(TestHelperUpdate)
#include "test_helper_update.moc"
