/*
 * Checks the three validators of dial_up_input against tables of host names, user names and
 * passwords. Each row pairs one string with whether it must be accepted. Each test fetches its row
 * and compares the validator's verdict. Between them, the rows cover address forms, length limits
 * at their boundary, control characters, and the identity and wildcard forms a user field rejects.
 */
#include "os/dial_up_input.h"

#include <QtTest>

using namespace korvane::os;

class TestDialUpInput : public QObject
{
    Q_OBJECT

private slots:
    void host_data();
    void host();
    void user_data();
    void user();
    void password_data();
    void password();
};

void TestDialUpInput::host_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("valid");
    // Literal addresses of both families, full names and single labels are accepted. A scope
    // suffix, a list, a subnet or a typed prefix is not.
    QTest::newRow("IPv4") << "198.18.64.1" << true;
    QTest::newRow("IPv6") << "2001:db8::1" << true;
    QTest::newRow("name") << "vpn-1.example.com" << true;
    QTest::newRow("single label") << "server7" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("wildcard") << "%any" << false;
    QTest::newRow("IPv6 scope") << "fe80::1%eth0" << false;
    QTest::newRow("newline") << "vpn.example.com\nleftfirewall=yes" << false;
    QTest::newRow("comma list") << "198.18.64.1,198.18.64.2" << false;
    QTest::newRow("space") << "vpn example" << false;
    QTest::newRow("quote") << "vpn\"example" << false;
    QTest::newRow("brace") << "vpn{example}" << false;
    QTest::newRow("subnet") << "198.18.0.0/15" << false;
    QTest::newRow("leading hyphen") << "-vpn.example.com" << false;
    QTest::newRow("empty label") << "vpn..example.com" << false;
    QTest::newRow("typed identity") << "fqdn:vpn.example.com" << false;
    // 254 characters is rejected.
    QTest::newRow("too long") << QString(254, QLatin1Char('a')) << false;
}

void TestDialUpInput::host()
{
    QFETCH(QString, host);
    QFETCH(bool, valid);
    QCOMPARE(dial_up_input::isValidHost(host), valid);
}

void TestDialUpInput::user_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "kv-dialup" << true;
    QTest::newRow("e-mail form") << "user.name+vpn@example.com" << true;
    QTest::newRow("inner space") << "first last" << true;
    // The boundary: exactly maxLength characters is accepted and one more is rejected.
    QTest::newRow("longest") << QString(dial_up_input::maxLength, QLatin1Char('u')) << true;
    QTest::newRow("too long") << QString(dial_up_input::maxLength + 1, QLatin1Char('u')) << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("any") << "%any" << false;
    QTest::newRow("hex identity") << "#616263" << false;
    QTest::newRow("typed identity") << "keyid:0102" << false;
    QTest::newRow("distinguished name") << "CN=someone" << false;
    QTest::newRow("pattern") << "*@example.com" << false;
    QTest::newRow("newline") << "user\nsecret" << false;
    // fromLatin1 with an explicit length of 6 keeps the embedded NUL and the character after it,
    // where reading the literal as a C string would stop at the NUL.
    QTest::newRow("NUL") << QString::fromLatin1("user\0x", 6) << false;
    QTest::newRow("escape") << "user\x1b[0m" << false;
    QTest::newRow("DEL") << "user\x7f" << false;
    QTest::newRow("leading space") << " user" << false;
}

void TestDialUpInput::user()
{
    QFETCH(QString, user);
    QFETCH(bool, valid);
    QCOMPARE(dial_up_input::isValidUser(user), valid);
}

void TestDialUpInput::password_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "s3cret" << true;
    // A password may hold punctuation and spaces that user names reject. Per these rows, only
    // empty, control characters and over-long strings are refused.
    QTest::newRow("punctuation a config would care about") << "a\"b'c{d}e=f%g#h:i" << true;
    QTest::newRow("spaces") << " pass word " << true;
    QTest::newRow("non-ASCII") << QString::fromUtf8("pässwörd") << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("newline") << "pass\nword" << false;
    QTest::newRow("tab") << "pass\tword" << false;
    QTest::newRow("NUL") << QString::fromLatin1("pass\0w", 6) << false;
    QTest::newRow("too long") << QString(dial_up_input::maxLength + 1, QLatin1Char('p')) << false;
}

void TestDialUpInput::password()
{
    QFETCH(QString, password);
    QFETCH(bool, valid);
    QCOMPARE(dial_up_input::isValidPassword(password), valid);
}

QTEST_GUILESS_MAIN(TestDialUpInput)
#include "test_dial_up_input.moc"
