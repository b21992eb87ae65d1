// The C++ side of the lab: a test function re-run inside the client namespace sees the
// public-IP service unprotected, and protected from the exit address once a raw OpenVPN
// client with the program's configuration is up.

#include "support/lab_fixture.h"

#include <QtTest>

using namespace korvane::test;

// Each data row runs twice: here, where the lab is brought up and this program re-run inside the
// client namespace, and in that inner run, where the checks against the public-IP service happen.
class TestLabFixture : public QObject
{
    Q_OBJECT

    LabFixture lab;

private slots:
    void rawClientTrafficIsProtected_data()
    {
        QTest::addColumn<QString>("proto");
        QTest::newRow("udp") << QStringLiteral("udp");
        QTest::newRow("tcp") << QStringLiteral("tcp");
    }

    void rawClientTrafficIsProtected()
    {
        QFETCH(QString, proto);
        // A non-empty selfNetns() marks the inner run; the outer run below only starts it and
        // reads its result.
        if (!selfNetns().isEmpty()) {
            assertNotHostNetns();
            const LabEnv env = LabEnv::current();
            QVERIFY(!env.isEmpty());
            const PublicIp direct = fetchPublicIp(env);
            QVERIFY2(direct.answered, qPrintable(direct.error));
            QVERIFY(!direct.isProtected);
            // Unprotected, the service must report the client's own lab address; through the
            // tunnel it must report the exit address instead.
            QCOMPARE(direct.ip, env.value("KORVANE_LAB_CLIENT_ADDR"));

            RawOpenVpnClient client;
            QVERIFY2(client.start(env, proto), client.output().constData());
            QVERIFY2(client.waitConnected(), client.output().constData());
            const PublicIp tunnelled = fetchPublicIp(env);
            QVERIFY2(tunnelled.answered, qPrintable(tunnelled.error));
            QVERIFY(tunnelled.isProtected);
            QCOMPARE(tunnelled.ip, env.value("KORVANE_LAB_EXIT_ADDR"));
            client.stop();
            return;
        }
        const QString reason = LabFixture::unavailableReason();
        if (!reason.isEmpty()) {
            if (e2eRequired())
                QFAIL(qPrintable(reason + " (KORVANE_REQUIRE_E2E=1)"));
            QSKIP(qPrintable(reason));
        }
        // The lab is brought up once and reused by later rows while lab.name() stays set.
        if (lab.name().isEmpty())
            QVERIFY2(lab.up(), qPrintable(lab.lastError()));
        const NetnsRun inner = lab.runSelf(
            QStringLiteral("rawClientTrafficIsProtected:") + QTest::currentDataTag());
        QVERIFY2(inner.ok(), inner.output.constData());
        // An ok exit is not enough, since a skipped inner test also exits with success; the output
        // must show this function passed.
        QVERIFY(inner.output.contains("PASS   : TestLabFixture::rawClientTrafficIsProtected("));
    }
};

QTEST_GUILESS_MAIN(TestLabFixture)
#include "test_lab_fixture.moc"
