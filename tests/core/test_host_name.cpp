/*
 * Checks that korvane::isValidHostName accepts a string only when the whole of it is an IPv4
 * address, a scope-free IPv6 address, or a dotted name of non-empty labels no longer than 253
 * characters. Anything added to an otherwise good value must make it fail: whitespace, a newline,
 * a comma, a port, a slash, a wildcard or a typed prefix.
 */
#include "host_name.h"

#include <QtTest>

class TestHostName : public QObject
{
    Q_OBJECT

private slots:
    void wholeTextIsChecked_data();
    void wholeTextIsChecked();
};

void TestHostName::wholeTextIsChecked_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("valid");
    QTest::newRow("IPv4") << "198.18.64.1" << true;
    QTest::newRow("IPv6") << "2001:db8::1" << true;
    QTest::newRow("name") << "vpn-1.example.com" << true;
    QTest::newRow("single label") << "server7" << true;
    // 253 letters pass and 254 fail, so the limit is 253 characters even for a single label.
    QTest::newRow("longest name") << QString(253, QLatin1Char('a')) << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("name, trailing newline") << "vpn.example.com\n" << false;
    QTest::newRow("IPv4, trailing newline") << "198.18.64.1\n" << false;
    QTest::newRow("IPv6, trailing newline") << "2001:db8::1\n" << false;
    QTest::newRow("IPv4, leading blank") << " 198.18.64.1" << false;
    // Text after a newline must be caught, so the check covers the whole string, not only its
    // first line.
    QTest::newRow("newline and option") << "vpn.example.com\nleftfirewall=yes" << false;
    QTest::newRow("wildcard") << "%any" << false;
    QTest::newRow("IPv6 scope") << "fe80::1%eth0" << false;
    QTest::newRow("not an IPv6 address") << "::g" << false;
    QTest::newRow("comma list") << "198.18.64.1,198.18.64.2" << false;
    QTest::newRow("space") << "vpn example" << false;
    QTest::newRow("port") << "vpn.example.com 443" << false;
    QTest::newRow("quote") << "vpn\"example" << false;
    QTest::newRow("brace") << "vpn{example}" << false;
    QTest::newRow("subnet") << "198.18.0.0/15" << false;
    QTest::newRow("leading hyphen") << "-vpn.example.com" << false;
    QTest::newRow("trailing hyphen") << "vpn-" << false;
    QTest::newRow("empty label") << "vpn..example.com" << false;
    // A colon prefix fails here although IPv6 addresses with colons pass.
    QTest::newRow("typed identity") << "fqdn:vpn.example.com" << false;
    QTest::newRow("too long") << QString(254, QLatin1Char('a')) << false;
}

void TestHostName::wholeTextIsChecked()
{
    QFETCH(QString, host);
    QFETCH(bool, valid);
    QCOMPARE(korvane::isValidHostName(host), valid);
}

QTEST_GUILESS_MAIN(TestHostName)
#include "test_host_name.moc"
