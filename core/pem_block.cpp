/*
 * Matches the whole text against a single PEM block: the same label after BEGIN and END, then 1 to
 * 400 base64 lines of 1 to 100 characters each.
 */
#include "pem_block.h"

#include <QRegularExpression>

namespace korvane {

bool isOnePemBlock(const QString& text)
{
    static const QRegularExpression pem(QRegularExpression::anchoredPattern(
        QStringLiteral("-----BEGIN ([A-Z0-9 ]{1,64})-----\\r?\\n"
                       "(?:[A-Za-z0-9+/=]{1,100}\\r?\\n){1,400}"
                       "-----END \\1-----(?:\\r?\\n)?")));
    return pem.match(text).hasMatch();
}

} // namespace korvane
