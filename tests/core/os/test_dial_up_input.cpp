/*
 * Runs table-driven checks on dial_up_input::isValidUser and isValidPassword, where each row pairs
 * a string with whether it must be accepted. Users are refused when empty, longer than maxLength,
 * holding control characters, starting with a space, or written as "%any", "#…", "keyid:", "CN="
 * or a "*" pattern. Passwords accept punctuation, spaces and non-ASCII text, but not empty text,
 * control characters or more than maxLength characters.
 */
#include "os/dial_up_input.h"

#include <QtTest>

using namespace korvane::os;

class TestDialUpInput : public QObject
{
    Q_OBJECT

private slots:
    void user_data();
    void user();
    void password_data();
    void password();
};

void TestDialUpInput::user_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "kv-dialup" << true;
    QTest::newRow("e-mail form") << "user.name+vpn@example.com" << true;
    QTest::newRow("inner space") << "first last" << true;
    // Exactly maxLength characters passes and maxLength + 1 fails, so the bound is inclusive.
    QTest::newRow("longest") << QString(dial_up_input::maxLength, QLatin1Char('u')) << true;
    QTest::newRow("too long") << QString(dial_up_input::maxLength + 1, QLatin1Char('u')) << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("any") << "%any" << false;
    QTest::newRow("hex identity") << "#616263" << false;
    QTest::newRow("typed identity") << "keyid:0102" << false;
    QTest::newRow("distinguished name") << "CN=someone" << false;
    QTest::newRow("pattern") << "*@example.com" << false;
    QTest::newRow("newline") << "user\nsecret" << false;
    // fromLatin1 with the length 6 keeps the NUL and the 'x' after it; a plain literal would stop
    // at the NUL.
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
    QTest::newRow("punctuation a config would care about") << "a\"b'c{d}e=f%g#h:i" << true;
    // Leading and trailing spaces are accepted in passwords, while a leading space fails for
    // users.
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
