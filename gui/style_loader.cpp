/*
 * Applies a style sheet file to the application and reloads it on a key press. attach makes one
 * loader owned by the application object, installs it as an application-wide event filter, and
 * applies the file once. Every key press then passes through eventFilter.
 */
#include "style_loader.h"

#include "log_categories.h"

#include <QApplication>
#include <QDebug>
#include <QFile>
#include <QKeyEvent>

void StyleLoader::attach(const QString& fileName, QKeySequence key)
{
    // Parented to the application object, so it is deleted with it.
    auto* loader = new StyleLoader(qApp, fileName, key);
    qApp->installEventFilter(loader);
    loader->setAppStyleSheet();
}

QString StyleLoader::defaultStyleFile()
{
    return QStringLiteral(":/style/light_style.qss");
}

StyleLoader::StyleLoader(QObject* parent, const QString& fileName, const QKeySequence& key)
    : QObject(parent), m_fileName(fileName), m_key(key)
{
}

void StyleLoader::setAppStyleSheet()
{
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(korvane::lcGui) << "Cannot open stylesheet file " << m_fileName;
        return;
    }
    qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
}

bool StyleLoader::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    // The key alone counts: the reload works with or without modifiers held.
    const QKeySequence pressed(static_cast<QKeyEvent*>(event)->key());
    // Other keys return false, so the event goes on to its receiver.
    if (pressed != m_key)
        return false;
    setAppStyleSheet();
    return true;
}
