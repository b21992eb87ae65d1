#include "dial_up_input.h"

#include <QRegularExpression>

namespace korvane::os::dial_up_input {

namespace {

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c.isNull())
            return true;
    }
    return false;
}

bool isPlainText(const QString& text)
{
    return !text.isEmpty() && text.size() <= maxLength && !hasControlCharacter(text);
}

} // namespace

bool isValidUser(const QString& user)
{
    // '%' starts a wildcard (%any), '#' a hex identity, ':' a typed prefix (keyid:),
    // '=' a distinguished name and '*' a pattern.
    static const QRegularExpression special(QStringLiteral("[%#:=*]"));
    return isPlainText(user) && !special.match(user).hasMatch() && user.trimmed() == user;
}

bool isValidPassword(const QString& password)
{
    return isPlainText(password);
}

bool isValidEntryName(const QString& name)
{
    return isPlainText(name) && name.toUtf8().size() <= 0xff;
}

} // namespace korvane::os::dial_up_input
