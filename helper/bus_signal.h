#pragma once

#include "os/helper/helper_protocol.h"

#include <QDBusMessage>
#include <QMetaMethod>
#include <QVariantList>

namespace korvane::helper {

/// A signal of a generated adaptor, addressed to one client only: its interface and name come
/// from the adaptor, so they are spelled in the XML alone.
template <typename Adaptor, typename... Params>
QDBusMessage targetedSignal(const QString& client, void (Adaptor::*signal)(Params...),
                            const QVariantList& arguments)
{
    const QMetaObject& adaptor = Adaptor::staticMetaObject;
    const char* interface = adaptor.classInfo(adaptor.indexOfClassInfo("D-Bus Interface")).value();
    QDBusMessage message = QDBusMessage::createTargetedSignal(
        client, objectPath, QString::fromLatin1(interface),
        QString::fromLatin1(QMetaMethod::fromSignal(signal).name()));
    message.setArguments(arguments);
    return message;
}

} // namespace korvane::helper
