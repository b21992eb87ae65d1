// The hand-over checks the downloaded package (signature first, then its control fields) and
// deletes a refused one; it starts the update launcher from its folder, and when it cannot, says
// why in the operating system's words.

#include "os/linux/deb_package.h"
#include "product.h"
#include "support/update_publisher.h"
#include "update_hand_over.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using korvane::UpdateHandOver;
using korvane::test::UpdatePublisher;

// Each test builds its UpdateHandOver in a fresh QTemporaryDir passed as both folders, so the
// package, its signature and the launcher all sit in one place that is removed afterwards.
class TestUpdateHandOver : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checksThePackageAndDeletesARefusedOne_data();
    void checksThePackageAndDeletesARefusedOne();
    void startsTheLauncherOrSaysWhyNot_data();
    void startsTheLauncherOrSaysWhyNot();

private:
    // Created once in initTestCase and shared by every row, so all rows that sign as Publisher use
    // the same key.
    UpdatePublisher m_publisher;
};

void TestUpdateHandOver::initTestCase()
{
    QVERIFY2(m_publisher.create(), qPrintable(m_publisher.errorString()));
    // Done once here, before any row builds an UpdateHandOver.
    m_publisher.exportEnvironment();
}

void TestUpdateHandOver::checksThePackageAndDeletesARefusedOne_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("architecture");
    QTest::addColumn<int>("signer");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("signedByPublisher");
    QTest::addColumn<QString>("reason");

    // The installed version and this machine's architecture set the limits. other always differs
    // from machine: it is amd64 when the machine is arm64 and arm64 otherwise.
    const QString own = QString::fromLatin1(korvane::product::version);
    const QString machine = korvane::os::debArchitecture();
    const QString other = machine == QLatin1String("arm64") ? "amd64" : "arm64";
    const int publisher = int(UpdatePublisher::Signer::Publisher);
    const int impostor = int(UpdatePublisher::Signer::Impostor);
    const int nobody = int(UpdatePublisher::Signer::Nobody);
    QTest::newRow("a later version, signed")
        << "korvane"
        << "99.0.0-1" << machine << publisher << "" << true << true << "";
    QTest::newRow("for all architectures") << "korvane"
                                           << "99.0.0-1"
                                           << "all" << publisher << "" << true << true << "";
    // Rows refused at the signature report signedByPublisher false. Rows from 'signed, but not a
    // package' on pass the signature and fail on the package fields, so they report true.
    QTest::newRow("unsigned") << "korvane"
                              << "99.0.0-1" << machine << nobody << "" << false << false
                              << "The signature is missing or damaged (0 bytes, not 64)";
    QTest::newRow("signed by another key")
        << "korvane"
        << "99.0.0-1" << machine << impostor << "" << false << false
        << "The signature does not match the publisher's key";
    QTest::newRow("signature damaged")
        << "korvane"
        << "99.0.0-1" << machine << publisher << "flip signature" << false << false
        << "The signature does not match the publisher's key";
    QTest::newRow("signature cut short")
        << "korvane"
        << "99.0.0-1" << machine << publisher << "cut signature" << false << false
        << "The signature is missing or damaged (63 bytes, not 64)";
    QTest::newRow("package changed after signing")
        << "korvane"
        << "99.0.0-1" << machine << publisher << "append" << false << false
        << "The signature does not match the publisher's key";
    QTest::newRow("signed, but not a package")
        << "korvane"
        << "99.0.0-1" << machine << publisher << "not a package" << false << true
        << "The package's fields cannot be read:";
    QTest::newRow("another package") << "korvane-tools"
                                     << "99.0.0-1" << machine << publisher << "" << false << true
                                     << "The package is korvane-tools, not korvane";
    QTest::newRow("another architecture")
        << "korvane"
        << "99.0.0-1" << other << publisher << "" << false << true
        << QStringLiteral("The package is built for %1, not %2").arg(other, machine);
    // The same version with a revision added still counts as not later than the installed one.
    QTest::newRow("the same version, another revision")
        << "korvane" << own + "-7" << machine << publisher << "" << false << true
        << QStringLiteral("Version %1-7 is not later than the installed %1").arg(own);
    QTest::newRow("an older version")
        << "korvane"
        << "0.0.1-1" << machine << publisher << "" << false << true
        << QStringLiteral("Version 0.0.1-1 is not later than the installed %1").arg(own);
    // This row keeps a well-formed signed package and lowers rules.maxBytes to 1000 instead, so
    // the size check alone refuses it, with signedByPublisher false.
    QTest::newRow("larger than the bound")
        << "korvane"
        << "99.0.0-1" << machine << publisher << "oversized" << false << false
        << "The package is larger than 1000 bytes";
}

void TestUpdateHandOver::checksThePackageAndDeletesARefusedOne()
{
    QFETCH(QString, name);
    QFETCH(QString, version);
    QFETCH(QString, architecture);
    QFETCH(int, signer);
    QFETCH(QString, damage);
    QFETCH(bool, valid);
    QFETCH(bool, signedByPublisher);
    QFETCH(QString, reason);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    korvane::UpdateRules rules = korvane::UpdateRules::forProgram();
    // Only the size bound changes; every other rule stays as forProgram gives it.
    if (damage == QLatin1String("oversized"))
        rules.maxBytes = 1000;
    UpdateHandOver handOver(folder.path(), folder.path(), rules);
    UpdatePublisher::Package package;
    package.name = name;
    package.version = version;
    package.architecture = architecture;
    // The package is written straight to the path checkPackage reads, and its signature goes to
    // signaturePath, which the damage cases below open.
    QVERIFY2(
        m_publisher.writePackage(handOver.packagePath(), package, UpdatePublisher::Signer(signer)),
        qPrintable(m_publisher.errorString()));
    // The file is replaced with a short ar header and a few bytes and then signed again, so the
    // signature holds and only reading the fields can fail.
    if (damage == QLatin1String("not a package")) {
        QFile file(handOver.packagePath());
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("!<arch>\nnothing") > 0);
        file.close();
        QVERIFY(m_publisher.sign(handOver.packagePath(), handOver.signaturePath(),
                                 UpdatePublisher::Signer::Publisher));
    } else if (!damage.isEmpty() && damage != QLatin1String("oversized")) {
        // Damage names ending in 'signature' edit the signature file; 'append' edits the package
        // after it was signed.
        const bool ofSignature = damage.endsWith(QLatin1String("signature"));
        QFile file(ofSignature ? handOver.signaturePath() : handOver.packagePath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        // Flipping one bit keeps the signature at 64 bytes, so it gets past the length test and
        // fails the key match instead.
        if (damage == QLatin1String("flip signature"))
            bytes[10] = char(bytes[10] ^ 0x01);
        else if (damage == QLatin1String("cut signature"))
            bytes.chop(1);
        else
            bytes.append('\n');
        // Emptying the file before the rewrite makes the new bytes all it holds; otherwise a
        // chopped signature would keep its old last byte.
        QVERIFY(file.resize(0) && file.write(bytes) == bytes.size());
    }

    const korvane::UpdatePackage::Check check = handOver.checkPackage();
    QVERIFY2(check.valid == valid, qPrintable(check.reason));
    QCOMPARE(check.signedByPublisher, signedByPublisher);
    // Only the reason's prefix is compared, so the 'cannot be read' row can carry whatever the
    // field reader adds after the colon.
    QCOMPARE(check.reason.left(reason.size()), reason);
    // A refused package is gone with its signature; an accepted one stays for the install.
    QCOMPARE(QFile::exists(handOver.packagePath()), valid);
    QCOMPARE(QFile::exists(handOver.signaturePath()), valid);
    // The version is reported only for an accepted package, so only those rows check it.
    if (valid)
        QCOMPARE(check.version, version);
}

void TestUpdateHandOver::startsTheLauncherOrSaysWhyNot_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("reason");

    // The launcher leaves a mark in its working folder, so the test sees where it ran.
    QTest::newRow("a program") << QByteArray("#!/bin/sh\ntouch started\n") << true << true
                               << QString();
    // With empty content no file is written at all, which gives the missing case.
    QTest::newRow("missing") << QByteArray() << false << false
                             << QStringLiteral("No such file or directory");
    QTest::newRow("not executable")
        << QByteArray("#!/bin/sh\n") << false << false << QStringLiteral("Permission denied");
    // These bytes are marked executable, yet the expected reason shows the system refuses to run
    // them.
    QTest::newRow("not a program")
        << QByteArray("MZ\x90\x00", 4) << true << false << QStringLiteral("Exec format error");
}

void TestUpdateHandOver::startsTheLauncherOrSaysWhyNot()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, executable);
    QFETCH(bool, started);
    QFETCH(QString, reason);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The launcher gets the name in UpdateHandOver::RELAY_FILE_NAME inside the folder handed to
    // the hand-over.
    const QString launcher = folder.filePath(QString::fromLatin1(UpdateHandOver::RELAY_FILE_NAME));
    if (!content.isEmpty()) {
        QFile file(launcher);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        // Only owner permissions are set. The run bit is added only when executable is set, so the
        // 'not executable' row gets Permission denied.
        QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (executable)
            permissions |= QFileDevice::ExeOwner;
        QVERIFY(file.setPermissions(permissions));
    }

    UpdateHandOver handOver(folder.path(), folder.path(), korvane::UpdateRules::forProgram());
    // The working directory is saved before startRelay and restored after it, so whatever starting
    // the launcher does to the process's current folder does not reach later rows.
    const QString before = QDir::currentPath();
    QString why;
    QCOMPARE(handOver.startRelay(why), started);
    QDir::setCurrent(before);
    // why is compared exactly: empty on success, otherwise the system's error text.
    QCOMPARE(why, reason);
    // The script touches a relative path, so 'started' appears in folder only if the script ran
    // there. The wait allows for the process to start after startRelay returns.
    if (started)
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder.filePath(QStringLiteral("started"))), 5000);
}

QTEST_GUILESS_MAIN(TestUpdateHandOver)
#include "test_update_hand_over.moc"
