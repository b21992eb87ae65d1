// The hand-over starts the update launcher from its folder, and when it cannot, says why in the
// operating system's words.

#include "os/linux/osslsigncode_signature.h"
#include "update_hand_over.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using korvane::UpdateHandOver;

class TestUpdateHandOver : public QObject
{
    Q_OBJECT

private slots:
    void startsTheLauncherOrSaysWhyNot_data();
    void startsTheLauncherOrSaysWhyNot();
};

void TestUpdateHandOver::startsTheLauncherOrSaysWhyNot_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("started");
    QTest::addColumn<QString>("reason");

    // The launcher leaves a mark in its working folder, so the test sees where it ran.
    QTest::newRow("a program") << QByteArray("#!/bin/sh\ntouch started\n") << true << true
                               << QString();
    QTest::newRow("missing") << QByteArray() << false << false
                             << QStringLiteral("No such file or directory");
    QTest::newRow("not executable")
        << QByteArray("#!/bin/sh\n") << false << false << QStringLiteral("Permission denied");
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
    const QString launcher = folder.filePath(QString::fromLatin1(UpdateHandOver::RELAY_FILE_NAME));
    if (!content.isEmpty()) {
        QFile file(launcher);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        if (executable)
            permissions |= QFileDevice::ExeOwner;
        QVERIFY(file.setPermissions(permissions));
    }

    UpdateHandOver handOver(folder.path(), std::make_unique<korvane::os::OsslsigncodeSignature>(
                                               korvane::os::SignaturePin()));
    const QString before = QDir::currentPath();
    QString why;
    QCOMPARE(handOver.startRelay(why), started);
    QDir::setCurrent(before);
    QCOMPARE(why, reason);
    if (started)
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder.filePath(QStringLiteral("started"))), 5000);
}

QTEST_GUILESS_MAIN(TestUpdateHandOver)
#include "test_update_hand_over.moc"
