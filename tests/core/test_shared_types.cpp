/*
 * Checks small shared value types and helpers: the OperationResult constructors, single-flag
 * detection on ProtocolType flags, server equality, record defaults, and value-initialisation by
 * utils::make_unique.
 */
#include "shared_types.h"
#include "utils.h"

#include <QtTest>

class TestSharedTypes : public QObject
{
    Q_OBJECT
private slots:
    // kind selects a constructor: 0 default, 1 a code, 2 empty text, 3 text, 4 text and code. Code
    // 1 goes with the default and 2 with NetworkUnreachable.
    void operationResultConstructors_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::newRow("default") << 0 << 1 << true << QString();
        QTest::newRow("code") << 1 << 2 << false << QString();
        QTest::newRow("empty text") << 2 << 1 << false << QString();
        QTest::newRow("text") << 3 << 1 << false << QStringLiteral("boom");
        QTest::newRow("text and code") << 4 << 2 << false << QStringLiteral("offline");
    }
    void operationResultConstructors()
    {
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(bool, success);
        QFETCH(QString, message);
        OperationResult r;
        switch (kind) {
        case 1: r = OperationResult(OperationResult::NetworkUnreachable); break;
        // Even an empty message gives success false, so failure does not depend on the text.
        case 2: r = OperationResult(QString()); break;
        case 3: r = OperationResult(QStringLiteral("boom")); break;
        case 4: r = OperationResult(QStringLiteral("offline"), OperationResult::NetworkUnreachable); break;
        default: break;
        }
        QCOMPARE(int(r.code), code);
        QCOMPARE(r.success, success);
        QCOMPARE(r.message, message);
    }

    void isOneFlagSetted_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("one");
        // 1, 2, 4, 8 and 16 each have exactly one bit set; 0, 3, 6 and 31 (all protocols) do not.
        const QList<QPair<int, bool>> rows = {{0, false}, {31, false}, {1, true},  {2, true},
                                              {4, true},  {8, true},   {16, true}, {3, false},
                                              {6, false}};
        for (const auto& row : rows)
            QTest::newRow(qPrintable(QString::number(row.first))) << row.first << row.second;
    }
    void isOneFlagSetted()
    {
        QFETCH(int, value);
        QFETCH(bool, one);
        QCOMPARE(utils::isOneFlagSetted(QFlags<ProtocolType>(value)), one);
    }

    // Differences in load, recommended and userName leave a and b equal, while a different host
    // makes them unequal; a default countryId of -1 is checked first.
    void serverEqualityIgnoresAllButIdentity()
    {
        VpnServerInformation a;
        VpnServerInformation b;
        QCOMPARE(a.countryId, -1);
        QVERIFY(a == b);
        a.countryId = b.countryId = 7;
        a.name = b.name = QStringLiteral("de-1");
        a.host = b.host = QStringLiteral("de1.example");
        a.load = 10;
        b.load = 90;
        b.recommended = true;
        b.userName = QStringLiteral("u");
        QVERIFY(a == b);
        b.host = QStringLiteral("de2.example");
        QVERIFY(a != b);
    }

    void recordDefaults()
    {
        LastVersionGettingResult version;
        QCOMPARE(version.code, 5);
        QCOMPARE(version.versionInt, 0);
        AccountInfoGettingResult account;
        QCOMPARE(account.code, 5);
        QCOMPARE(account.daysLeft, qint64(-1));
        QVERIFY(!account.isActive);
        // hasVPNData is false with only ca and pbk set and becomes true once prk is also set.
        QVERIFY(!account.hasVPNData());
        account.ca = account.pbk = QStringLiteral("x");
        QVERIFY(!account.hasVPNData());
        account.prk = QStringLiteral("x");
        QVERIFY(account.hasVPNData());
        QCOMPARE(int(ALL_PROTOCOLS), 31);
    }

    void makeUniqueValueInitialises()
    {
        // Plain has no constructor, so its fields are zero only if make_unique value-initialises
        // the object.
        struct Plain
        {
            int a;
            double b;
        };
        auto p = utils::make_unique<Plain>();
        QCOMPARE(p->a, 0);
        QCOMPARE(p->b, 0.0);
    }
};

QTEST_GUILESS_MAIN(TestSharedTypes)
#include "test_shared_types.moc"
