#include "os/linux/system_resolvers.h"

#include <QFile>

namespace korvane {
namespace os {

QList<QHostAddress> systemResolvers(const QString& path)
{
    QList<QHostAddress> resolvers;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return resolvers;
    // A resolver file is a few lines; a larger one is read no further.
    for (int lines = 0; lines < 200 && !file.atEnd(); ++lines) {
        const QList<QByteArray> words = file.readLine(1024).simplified().split(' ');
        if (words.size() < 2 || words.first() != "nameserver")
            continue;
        const QHostAddress address(QString::fromLatin1(words.at(1)));
        if (!address.isNull() && !resolvers.contains(address))
            resolvers << address;
    }
    return resolvers;
}

} // namespace os
} // namespace korvane
